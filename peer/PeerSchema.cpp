/*
 * Declares the peer messenger's part of the schema as three static tables and registers them in
 * Create. Each type row gives a name, a primacy, a kind, whether a lookup creates the item, and
 * whether it is saved; every row in both type tables has saved set to no. Each relation row links
 * type A to type B with the multiplicity of each end and whether A owns B. Only search_request
 * owning search_results and search_results owning search_result are owning. Create declares both
 * type tables before the relations that name their types.
 */
#include "peer/PeerSchema.h"

namespace {
using namespace SchemaWords;

// name, primacy, kind, lookup creates, saved
const TypeDecl kTypes[] = {
    {"uninitialized_socket", Primary, value, no, no},
    {"peer_socket", Primary, value, no, no},
    {"connection_open_time", Tertiary, value, yes, no},
    {"last_activity_time", Primary, value, yes, no},
    {"is_obfuscated", Tertiary, null, yes, no},
    {"peer_connection_request", Primary, null, no, no},
    {"peer_connection_request_id", Tertiary, value, yes, no},
    {"peer_connection_type", Tertiary, value, yes, no},
    {"peer_connection_request_socket", Primary, value, no, no},
    {"user_address", Tertiary, value, yes, no},
    {"user_port", Tertiary, value, yes, no},
    {"user_obfuscated_port", Tertiary, value, yes, no},
    {"socket_creation_time", Tertiary, value, yes, no},
    {"search_request", Primary, value, no, no},
    {"search_request_text", Primary, value, yes, no},
    {"wishlist_search", Tertiary, null, yes, no},
    {"search_results", Primary, null, yes, no},
    {"search_result", Secondary, null, yes, no},
    {"search_results_user_available", Tertiary, value, yes, no},
    {"search_results_user_speed", Tertiary, value, yes, no},
    {"search_results_uploads_in_queue", Tertiary, value, yes, no},
    {"search_result_file_name", Tertiary, value, yes, no},
    {"search_result_file_folder", Tertiary, value, yes, no},
    {"search_correlation", Secondary, null, yes, no},
    {"correlation_text", Tertiary, value, yes, no},
    {"correlation_rank", Tertiary, value, yes, no},
    {"unsent_message", Primary, value, yes, no},
    {"send_order", Tertiary, value, yes, no},
    {"send_time", Tertiary, value, yes, no},
    {"connect_to_peer_request", Primary, null, yes, no},
    {"connect_to_peer_request_status", Tertiary, value, yes, no},
    {"connect_to_peer_request_socket", Primary, value, yes, no},
    {"indirect_connect_to_peer_request", Primary, value, yes, no},
    {"indirect_after_direct", Tertiary, null, yes, no},
};

// Size and audio attributes of search results, which the shares' schema
// also declares.
const TypeDecl kAttributeTypes[] = {
    {"file_size", Tertiary, value, yes, no},      {"mpeg_version", Tertiary, value, yes, no},
    {"channel_mode", Tertiary, value, yes, no},   {"audio_frequency", Tertiary, value, yes, no},
    {"bitrate_mode", Tertiary, value, yes, no},   {"bitrate", Tertiary, value, yes, no},
    {"length_seconds", Tertiary, value, yes, no},
};

// A, B, A end, B end, A owns B
const RelationDecl kRelations[] = {
    {"peer_socket", "user", Many, One, no},
    {"peer_socket", "connection_open_time", Many, One, no},
    {"peer_socket", "last_activity_time", Many, One, no},
    {"peer_socket", "is_obfuscated", Many, One, no},
    {"uninitialized_socket", "is_obfuscated", Many, One, no},
    {"peer_connection_request", "peer_connection_request_id", Many, One, no},
    {"peer_connection_request", "peer_connection_request_socket", One, One, no},
    {"peer_connection_request", "user", Many, One, no},
    {"peer_connection_request", "peer_connection_type", Many, One, no},
    {"peer_connection_request", "is_obfuscated", Many, One, no},
    {"peer_connection_request_socket", "socket_creation_time", Many, One, no},
    {"user", "user_address", Many, One, no},
    {"user", "user_port", Many, One, no},
    {"user", "user_obfuscated_port", Many, One, no},
    {"search_request", "search_request_text", Many, One, no},
    {"search_request", "wishlist_search", Many, One, no},
    {"search_request", "search_results", One, Many, yes},
    {"search_results", "search_result", One, Many, yes},
    {"search_results", "user", Many, One, no},
    {"search_results", "search_results_user_available", Many, One, no},
    {"search_results", "search_results_user_speed", Many, One, no},
    {"search_results", "search_results_uploads_in_queue", Many, One, no},
    {"search_result", "search_result_file_name", Many, One, no},
    {"search_result", "search_result_file_folder", Many, One, no},
    {"search_result", "file_size", Many, One, no},
    {"search_request_text", "search_correlation", One, Many, no},
    {"search_correlation", "correlation_text", Many, One, no},
    {"search_correlation", "correlation_rank", Many, One, no},
    {"search_result", "bitrate_mode", Many, One, no},
    {"search_result", "bitrate", Many, One, no},
    {"search_result", "length_seconds", Many, One, no},
    {"unsent_message", "user", Many, One, no},
    {"unsent_message", "send_order", One, One, no},
    {"unsent_message", "send_time", Many, One, no},
    {"connect_to_peer_request", "connect_to_peer_request_status", Many, One, no},
    {"connect_to_peer_request", "connect_to_peer_request_socket", One, One, no},
    {"connect_to_peer_request", "user", Many, One, no},
    {"connect_to_peer_request", "peer_connection_type", Many, One, no},
    {"connect_to_peer_request", "indirect_connect_to_peer_request", One, One, no},
    {"connect_to_peer_request", "indirect_after_direct", Many, One, no},
    {"connect_to_peer_request_socket", "socket_creation_time", Many, One, no},
    {"indirect_connect_to_peer_request", "send_time", Many, One, no},
    {"connect_to_peer_request_socket", "user", Many, One, no},
    {"connect_to_peer_request_socket", "peer_connection_type", Many, One, no},
    {"connect_to_peer_request_socket", "is_obfuscated", Many, One, no},
    {"indirect_connect_to_peer_request", "user", Many, One, no},
    {"indirect_connect_to_peer_request", "peer_connection_type", Many, One, no},
    // Beyond the relations above: needed to expire accepted connections that
    // never send their first message.
    {"uninitialized_socket", "socket_creation_time", Many, One, no},
};
}  // namespace

namespace PeerSchema {
// Spans over the file-local arrays. Other code reads the rows and their counts through these
// names, and a row added to an array needs no count updated.
const std::span<const TypeDecl> types = kTypes;
// Several relation rows link to "user", a type that neither table here declares.
const std::span<const RelationDecl> relations = kRelations;
// Kept apart from types because the shares' schema declares the same rows, so they go through
// DeclareSharedTypes rather than DeclareTypes.
const std::span<const TypeDecl> attributeTypes = kAttributeTypes;

// Registers everything in a fixed order: shared attribute types, then own types, then relations.
// Relations come last because rows such as search_result to file_size or bitrate name types from
// both tables.
void Create()
{
    // Comes first, so that file_size, bitrate_mode, bitrate and length_seconds exist before
    // search_result is related to them.
    DeclareSharedTypes(attributeTypes);
    // Declares the socket and request types that the reading code looks up by name, such as
    // uninitialized_socket, peer_socket and indirect_connect_to_peer_request.
    DeclareTypes(types);
    // Relations are declared last; apart from "user", every relation row names types declared by
    // the two calls above.
    DeclareRelations(relations);
}
}  // namespace PeerSchema
