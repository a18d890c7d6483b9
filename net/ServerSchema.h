#pragma once

#include <span>

#include "core/Schema.h"

// The part of the schema the server session creates: users, rooms, the user
// list and its groups.
namespace ServerSchema {
extern const std::span<const TypeDecl> types;
extern const std::span<const RelationDecl> relations;
extern const std::span<const SavedByConnectionDecl> savedByConnection;
// Declares all three; called once at start-up.
void Create();
}  // namespace ServerSchema
