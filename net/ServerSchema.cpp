/*
 * Holds the server session's schema as three constant tables and hands them to the schema core.
 * kTypes names each node type with its primacy, kind and flags; kRelations links pairs of those
 * names with the count at each end; kSavedByConnection picks the relations that persist. Every
 * name the last two tables use is one of kTypes' names, and each new entry should keep it so.
 */
#include "net/ServerSchema.h"

namespace {
using namespace SchemaWords;

// name, primacy, kind, lookup creates, saved
const TypeDecl kTypes[] = {
    {"user", Primary, value, yes, no},
    {"is_online", Tertiary, null, yes, no},
    {"is_tracked", Tertiary, null, yes, no},
    {"is_privileged", Tertiary, null, yes, no},
    {"is_away", Tertiary, null, yes, no},
    {"room", Primary, value, yes, no},
    {"room_autojoin", Tertiary, null, yes, yes},
    {"user_count", Tertiary, value, yes, no},
    {"is_private", Tertiary, null, yes, no},
    {"is_member", Tertiary, null, yes, no},
    {"in_room", Tertiary, null, yes, no},
    {"room_owner", Secondary, null, yes, no},
    {"room_operators", Secondary, null, yes, no},
    {"room_members", Secondary, null, yes, no},
    {"is_owner", Tertiary, null, yes, no},
    {"is_operator", Tertiary, null, yes, no},
    {"average_download_speed", Tertiary, value, yes, no},
    {"shared_files_count", Tertiary, value, yes, no},
    {"country_code", Tertiary, value, yes, no},
    {"in_user_list", Tertiary, null, yes, yes},
    {"user_list_group", Primary, value, yes, yes},
    {"group_download_priority", Tertiary, value, yes, yes},
    {"is_ignored", Tertiary, null, yes, yes},
    {"accept_uploads", Tertiary, null, yes, yes},
    {"user_address_request", Tertiary, null, yes, no},
};

// A, B, A end, B end, A owns B
const RelationDecl kRelations[] = {
    {"user", "is_online", Many, One, no},
    {"user", "is_tracked", Many, One, no},
    {"user", "is_privileged", Many, One, no},
    {"user", "average_download_speed", Many, One, no},
    {"user", "shared_files_count", Many, One, no},
    {"user", "country_code", Many, One, no},
    {"user", "in_user_list", One, One, no},
    {"user", "is_ignored", Many, One, no},
    {"user", "is_away", Many, One, no},
    {"in_user_list", "user_list_group", Many, Many, no},
    {"user_list_group", "group_download_priority", Many, One, no},
    {"user_list_group", "accept_uploads", Many, One, no},
    {"room", "user", Many, Many, no},
    {"room", "user_count", Many, One, no},
    {"room", "in_room", Many, One, no},
    {"room", "room_autojoin", Many, One, no},
    {"room", "room_owner", One, One, no},
    {"room", "room_operators", One, One, no},
    {"room", "room_members", One, One, no},
    {"room_owner", "user", Many, One, no},
    {"room_operators", "user", Many, Many, no},
    {"room_members", "user", Many, Many, no},
    {"room", "is_private", Many, One, no},
    {"room", "is_owner", Many, One, no},
    {"room", "is_operator", Many, One, no},
    {"room", "is_member", Many, One, no},
    {"user_address_request", "user", One, Many, no},
};

// Each pair here is also a relation in kRelations, and its second type is marked saved in kTypes
// (room_autojoin, in_user_list, is_ignored), as holds for all three entries.
const SavedByConnectionDecl kSavedByConnection[] = {
    {"room", "room_autojoin"},
    {"user", "in_user_list"},
    {"user", "is_ignored"},
};
}  // namespace

namespace ServerSchema {
// Spans over the anonymous-namespace arrays, which give the tables a name outside this file.
const std::span<const TypeDecl> types = kTypes;
const std::span<const RelationDecl> relations = kRelations;
const std::span<const SavedByConnectionDecl> savedByConnection = kSavedByConnection;

// Meant to be called once; the three declarations run in a fixed order.
void Create()
{
    // Types go first, then relations, then the saved-by-connection pairs, the order in which each
    // table refers to names from the one before.
    DeclareTypes(types);
    DeclareRelations(relations);
    DeclareSavedByConnection(savedByConnection);
}
}  // namespace ServerSchema
