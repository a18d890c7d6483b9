/*
 * Declares the types and relations the manager keeps its state in: per-name values, children with
 * their reported depth, parent candidates with the level and leader they sent, and a mark on users
 * already tried. No type is saved. The relations also name "user", which the peer schema declares,
 * so that schema must exist first. Create declares the types before the relations that refer to
 * them.
 */
#include "peer/DNetSchema.h"

namespace {
// Readable names for the boolean columns. null and value pick the item kind, so null means true in
// that column.
constexpr bool yes = true;
constexpr bool no = false;
constexpr bool null = true;
constexpr bool value = false;

// name, primacy, kind, lookup creates, saved
const TypeDecl kTypes[] = {
    {"attempted_dnet_connection", Tertiary, null, yes, no},
    {"dnet_global", Primary, value, yes, no},
    {"dnet_value", Tertiary, value, yes, no},
    {"dnet_child", Primary, value, yes, no},
    {"dnet_child_depth", Tertiary, value, yes, no},
    {"dnet_parent_candidate", Primary, value, yes, no},
    {"dnet_candidate_level", Tertiary, value, yes, no},
    {"dnet_candidate_leader", Tertiary, value, yes, no},
};

// A, B, A end, B end, A owns B
const RelationDecl kRelations[] = {
    {"user", "attempted_dnet_connection", Many, One, no},
    {"dnet_global", "dnet_value", Many, One, no},
    {"dnet_child", "user", One, One, no},
    {"dnet_child", "dnet_child_depth", Many, One, no},
    {"dnet_parent_candidate", "user", Many, One, no},
    {"dnet_parent_candidate", "dnet_candidate_level", Many, One, no},
    {"dnet_parent_candidate", "dnet_candidate_leader", Many, One, no},
};
}  // namespace

namespace DNetSchema {
const std::span<const TypeDecl> types = kTypes;
const std::span<const RelationDecl> relations = kRelations;

void Create()
{
    DeclareTypes(types);
    DeclareRelations(relations);
}
}  // namespace DNetSchema
