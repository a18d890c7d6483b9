#pragma once

#include <span>

#include "core/Schema.h"

// The part of the schema the transfer queue manager creates: download and
// upload entries, their attributes and progress cells, complete downloads.
namespace TransfersSchema {
extern const std::span<const TypeDecl> types;
extern const std::span<const RelationDecl> relations;
extern const std::span<const SavedByConnectionDecl> savedByConnection;
// Declares all three; called once, by the transfer queue manager's constructor.
void Create();
}  // namespace TransfersSchema
