/*
 * Holds the start-up schema as constant tables and publishes each one as a span in StartupSchema,
 * so each start-up step passes them straight to the Declare functions. Every type here creates
 * items on lookup.
 */
#include "core/StartupSchema.h"

namespace {
using namespace SchemaWords;

// name, primacy, kind, lookup creates, saved
const TypeDecl kSettingsTypes[] = {
    {"global", Primary, value, yes, yes},
    {"vglobal", Primary, value, yes, no},
    {"global_value", Tertiary, value, yes, no},
};
// A, B, A end, B end, A owns B
const RelationDecl kSettingsRelations[] = {
    {"global", "global_value", Many, One, no},
    {"vglobal", "global_value", Many, One, no},
};
// Pairs "global_value" with "global" as its owner type; "vglobal" has no such rule and is not a
// saved type.
const SavedByConnectionDecl kSettingsSavedByConnection[] = {
    {"global_value", "global"},
};

const TypeDecl kRoomNodeTypes[] = {
    {"room_node", Primary, value, yes, no},
};
// No table here declares "room" or "user"; these relations resolve them by name through d when
// they are declared.
const RelationDecl kRoomNodeRelations[] = {
    {"room", "room_node", One, One, no},
};

// "wish_list_item_enabled" is a null type: its items carry no value, so they come from NewItem or
// GetGlobalNullItem, and lookup by value throws.
const TypeDecl kWishListAndNoteTypes[] = {
    {"wish_list_item", Primary, value, yes, yes},
    {"wish_list_item_enabled", Tertiary, null, yes, yes},
    {"user_note", Secondary, value, yes, yes},
};
const RelationDecl kWishListAndNoteRelations[] = {
    {"wish_list_item", "wish_list_item_enabled", Many, One, no},
    {"user", "user_note", Many, One, no},
};
const SavedByConnectionDecl kWishListAndNoteSavedByConnection[] = {
    {"user", "user_note"},
};

const TypeDecl kChatFormTypes[] = {
    {"user_chat_widget", Primary, value, yes, no},
    {"room_form", Primary, value, yes, no},
};
const RelationDecl kChatFormRelations[] = {
    {"user", "user_chat_widget", One, One, no},
    {"room", "room_form", One, One, no},
};

const TypeDecl kChatLogTypes[] = {
    {"chat_log_form", Primary, value, yes, no},
};
// Both ends are One, so a viewer connects to at most one room and one user, and each room or user
// to at most one viewer.
const RelationDecl kChatLogRelations[] = {
    {"chat_log_form", "room", One, One, no},
    {"chat_log_form", "user", One, One, no},
};
}  // namespace

namespace StartupSchema {
// Each span carries its table's length along with its address.
const std::span<const TypeDecl> settingsTypes = kSettingsTypes;
const std::span<const RelationDecl> settingsRelations = kSettingsRelations;
const std::span<const SavedByConnectionDecl> settingsSavedByConnection = kSettingsSavedByConnection;
const std::span<const TypeDecl> roomNodeTypes = kRoomNodeTypes;
const std::span<const RelationDecl> roomNodeRelations = kRoomNodeRelations;
const std::span<const TypeDecl> wishListAndNoteTypes = kWishListAndNoteTypes;
const std::span<const RelationDecl> wishListAndNoteRelations = kWishListAndNoteRelations;
const std::span<const SavedByConnectionDecl> wishListAndNoteSavedByConnection = kWishListAndNoteSavedByConnection;
const std::span<const TypeDecl> chatFormTypes = kChatFormTypes;
const std::span<const RelationDecl> chatFormRelations = kChatFormRelations;
const std::span<const TypeDecl> chatLogTypes = kChatLogTypes;
const std::span<const RelationDecl> chatLogRelations = kChatLogRelations;
}  // namespace StartupSchema
