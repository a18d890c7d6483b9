#pragma once

#include <span>

#include "core/Schema.h"

// The part of the schema the peer messenger creates: sockets and connection
// attempts, user addresses, searches and their results, queued messages.
namespace PeerSchema {
extern const std::span<const TypeDecl> types;
extern const std::span<const RelationDecl> relations;
// Size and audio attribute types that the shares' schema also declares;
// whichever comes first creates them.
extern const std::span<const TypeDecl> attributeTypes;
// Declares all of the above; called once, by the peer messenger's constructor.
void Create();
}  // namespace PeerSchema
