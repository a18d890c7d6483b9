/*
 * Holds the shares' schema as constant tables and hands them to the core schema as spans. Types
 * give name, primacy, kind, whether a lookup creates the item and whether it is saved. Relations
 * give both types, the multiplicity of each end and whether A owns B. The saved-by-connection
 * pairs name types whose items are kept through their links. Create declares all four groups in
 * one fixed order.
 */
#include "shares/SharesSchema.h"

#include "core/Data.h"

namespace {
using namespace SchemaWords;

// name, primacy, kind, lookup creates, saved
const TypeDecl kTypes[] = {
    {"shared_folder", Primary, value, yes, yes},
    {"shared_file", Secondary, null, yes, no},
    {"shared_file_name", Secondary, value, yes, no},
    {"shared_file_lowercase_name", Tertiary, value, yes, no},
    {"shared_file_folder", Secondary, value, yes, no},
    {"shared_file_folder_lowercase_name", Tertiary, value, yes, no},
    {"shared_file_size", Tertiary, value, yes, no},
    {"shared_public", Tertiary, null, yes, no},
    {"shared_userlist", Tertiary, null, yes, no},
    {"is_scanned", Tertiary, null, yes, yes},
    {"shared_folder_id", Tertiary, value, yes, no},
    {"user_share", Primary, null, yes, no},
    {"user_share_folder", Secondary, null, yes, no},
    {"user_share_folder_parent", Secondary, null, yes, no},
    {"user_share_folder_child", Secondary, null, yes, no},
    {"user_share_folder_name", Tertiary, value, yes, no},
    {"user_share_file", Secondary, null, yes, no},
    {"user_share_file_name", Tertiary, value, yes, no},
    {"search_token", Tertiary, value, yes, no},
    {"unshared", Tertiary, null, yes, yes},
};

// Declared through DeclareSharedTypes, not DeclareTypes. Each is a tertiary value type that
// lookups create and that is never saved on its own. Several are saved through shared_file below.
const TypeDecl kAttributeTypes[] = {
    {"file_size", Tertiary, value, yes, no},      {"mpeg_version", Tertiary, value, yes, no},
    {"channel_mode", Tertiary, value, yes, no},   {"audio_frequency", Tertiary, value, yes, no},
    {"bitrate_mode", Tertiary, value, yes, no},   {"bitrate", Tertiary, value, yes, no},
    {"length_seconds", Tertiary, value, yes, no},
};

// A, B, A end, B end, A owns B
const RelationDecl kRelations[] = {
    {"shared_folder", "shared_file_folder", Many, Many, no},
    {"shared_file", "shared_file_folder", Many, One, no},
    {"shared_file_folder", "shared_file_folder_lowercase_name", Many, One, no},
    {"shared_file", "shared_file_name", Many, One, no},
    {"shared_file_name", "shared_file_lowercase_name", Many, One, no},
    {"shared_file", "shared_file_size", Many, One, no},
    {"shared_folder", "shared_public", Many, One, no},
    {"shared_folder", "shared_userlist", Many, One, no},
    {"shared_folder", "user_list_group", Many, Many, no},
    {"shared_folder", "shared_folder_id", One, One, no},
    {"user_share_folder", "user_share_folder_name", Many, One, no},
    {"user_share_folder", "user_share_file", One, Many, no},
    {"user_share_folder", "user_share_folder_parent", One, One, no},
    {"user_share_folder", "user_share_folder_child", One, Many, no},
    {"user_share_folder_parent", "user_share_folder_child", One, One, no},
    {"user_share_file", "user_share_file_name", Many, One, no},
    {"user_share_file", "file_size", Many, One, no},
    {"search_token", "shared_file", Many, Many, no},
    {"shared_file", "mpeg_version", Many, One, no},
    {"shared_file", "channel_mode", Many, One, no},
    // Connected by the scan results and the received listings, but missing
    // from the original table: without them a connection would throw.
    {"shared_file", "audio_frequency", Many, One, no},
    {"shared_file", "bitrate_mode", Many, One, no},
    {"shared_file", "bitrate", Many, One, no},
    {"shared_file", "is_scanned", Many, One, no},
    {"user_share", "user", One, One, no},
    {"user_share", "user_share_folder", One, Many, no},
    {"user_share_file", "bitrate", Many, One, no},
    {"user_share_file", "length_seconds", Many, One, no},
    {"user_share_file", "bitrate_mode", Many, One, no},
    {"user", "unshared", Many, One, no},
};

// The first type of each pair is saved through its connection to the second. This forms chains
// that end at a type marked saved. For example, shared_file_name goes by shared_file, shared_file
// by shared_file_folder, that by shared_folder, which is saved itself. In the same way, user items
// go by unshared.
const SavedByConnectionDecl kSavedByConnection[] = {
    {"shared_public", "shared_folder"},
    {"shared_userlist", "shared_folder"},
    {"shared_folder_id", "shared_folder"},
    {"shared_file", "shared_file_folder"},
    {"shared_file_folder", "shared_folder"},
    {"shared_file_name", "shared_file"},
    {"shared_file_size", "shared_file"},
    {"mpeg_version", "shared_file"},
    {"channel_mode", "shared_file"},
    {"audio_frequency", "shared_file"},
    {"bitrate_mode", "shared_file"},
    {"bitrate", "shared_file"},
    {"user", "unshared"},
};
}  // namespace

namespace SharesSchema {
// The spans view file-local arrays with static storage, so they stay valid for the whole run of
// the program.
const std::span<const TypeDecl> types = kTypes;
const std::span<const RelationDecl> relations = kRelations;
const std::span<const SavedByConnectionDecl> savedByConnection = kSavedByConnection;
const std::span<const TypeDecl> attributeTypes = kAttributeTypes;

// Order matters here: the types go in before the relations that name them.
void Create()
{
    // First, because relations in this file connect shared_file and user_share_file to these
    // attribute types.
    DeclareSharedTypes(attributeTypes);
    DeclareTypes(types);
    // After both type groups, so every relation's types from this file already exist.
    DeclareRelations(relations);
    // Last, once the relations these pairs go through are declared.
    DeclareSavedByConnection(savedByConnection);
}
}  // namespace SharesSchema
