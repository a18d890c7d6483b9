#pragma once

#include <span>

#include "core/Schema.h"

// The part of the schema the main window creates during start-up, one table
// per start-up step, so each step declares exactly what it needs.
namespace StartupSchema {
// Settings: "global", "vglobal", "global_value".
extern const std::span<const TypeDecl> settingsTypes;
extern const std::span<const RelationDecl> settingsRelations;
extern const std::span<const SavedByConnectionDecl> settingsSavedByConnection;
// The room list rows.
extern const std::span<const TypeDecl> roomNodeTypes;
extern const std::span<const RelationDecl> roomNodeRelations;
// Wish list and user notes.
extern const std::span<const TypeDecl> wishListAndNoteTypes;
extern const std::span<const RelationDecl> wishListAndNoteRelations;
extern const std::span<const SavedByConnectionDecl> wishListAndNoteSavedByConnection;
// Chat and room forms.
extern const std::span<const TypeDecl> chatFormTypes;
extern const std::span<const RelationDecl> chatFormRelations;
// Chat log viewers (created after the data file is loaded).
extern const std::span<const TypeDecl> chatLogTypes;
extern const std::span<const RelationDecl> chatLogRelations;
}  // namespace StartupSchema
