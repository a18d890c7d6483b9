#pragma once

#include <span>

#include "core/Schema.h"

// The part of the schema the shared folders manager creates: the index of
// the own shared folders, the received share listings, the search tokens and
// the users a share is hidden from.
namespace SharesSchema {
extern const std::span<const TypeDecl> types;
extern const std::span<const RelationDecl> relations;
extern const std::span<const SavedByConnectionDecl> savedByConnection;
// Size and audio attribute types that the peer layer's schema also
// declares; whichever comes first creates them.
extern const std::span<const TypeDecl> attributeTypes;
// Declares all of the above; called once, after the server session's schema.
void Create();
}  // namespace SharesSchema
