/*
 * Builds path trees: each child constructor adds itself to its parent's child list, and each
 * destructor deletes its children, so deleting the root frees the whole tree.
 */
#include "core/PathNode.h"

#include "core/Data.h"

PathNode::PathNode(Data* data, const char* typeName) : m_type(data->GetType(typeName)) {}

PathNode::PathNode(ItemPtr item) : m_type(item.GetType()), m_hasValue(true), m_value(item.GetValue()) {}

PathNode::PathNode(PathNode* parent, const char* typeName, PathNodeRelation relation)
    : m_parent(parent), m_type(parent->m_type->GetOwner()->GetType(typeName)), m_relation(relation)
{
    parent->m_children.emplace_back(this, relation);
}

PathNode::PathNode(PathNode* parent, ItemPtr item, PathNodeRelation relation)
    : m_parent(parent), m_type(item.GetType()), m_hasValue(true), m_value(item.GetValue()), m_relation(relation)
{
    parent->m_children.emplace_back(this, relation);
}

PathNode::~PathNode()
{
    for (auto& [child, relation] : m_children)
        delete child;
}

bool PathNode::Matches(const Item* item) const
{
    // A node made from a type name has no value and matches every item of that type; one made from
    // an item also needs an equal value.
    return item->GetType() == m_type && (!m_hasValue || item->GetValue() == m_value);
}
