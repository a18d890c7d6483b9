#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/Item.h"
#include "core/Value.h"

class Data;
class Type;

// How a path step relates to its parent step.
enum class PathNodeRelation : std::int32_t {
    HasPartner = 0,             // has a matching partner; a new one triggers
    HasPartnerCondition = 1,    // has a matching partner; never triggers
    GetsPartner = 2,            // met only by the connection being processed
    HasNoPartner = 3,           // has no matching partner; losing one triggers
    HasNoPartnerCondition = 4,  // has no matching partner; never triggers
    LosesPartner = 5,           // met only by the disconnection being processed
};

// One step of a path. A root step names a type or one item; each child step
// names a partner type (or one partner item) of its parent. The registration
// that receives the root owns the whole tree.
class PathNode {
public:
    PathNode(Data* data, const char* typeName);
    explicit PathNode(ItemPtr item);
    PathNode(PathNode* parent, const char* typeName, PathNodeRelation relation);
    PathNode(PathNode* parent, ItemPtr item, PathNodeRelation relation);
    ~PathNode();
    PathNode(const PathNode&) = delete;
    PathNode& operator=(const PathNode&) = delete;

    PathNode* Parent() const { return m_parent; }
    Type* GetType() const { return m_type; }
    PathNodeRelation Relation() const { return m_relation; }
    const std::vector<std::pair<PathNode*, PathNodeRelation>>& Children() const { return m_children; }
    bool Matches(const Item* item) const;

private:
    PathNode* m_parent = nullptr;
    Type* m_type = nullptr;
    bool m_hasValue = false;
    Value m_value;
    std::vector<std::pair<PathNode*, PathNodeRelation>> m_children;
    PathNodeRelation m_relation = PathNodeRelation::HasPartner;
};
