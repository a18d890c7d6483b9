/*
 * Declares the item types, relations and saving rules of the transfer data, and Create registers
 * all three with the item graph. Each download is a "download_entry" and each upload an
 * "upload_entry", with names, states, orders, handles and speed cells hung off them as related
 * items; finished downloads are kept as "complete_download". Only those two download types are
 * saved themselves, and the types in the saving table are saved through connections to them, so
 * the upload queue, sockets, files, threads and positions are never written.
 */
#include "transfers/TransfersSchema.h"

namespace {
// Aliases that let the table columns read as words; in the kind column, null marks types whose
// items carry no value, such as "upload_entry" and "is_active", and value marks types whose items
// do.
constexpr bool yes = true;
constexpr bool no = false;
// null and yes are both true, value and no both false, so only the column decides which word
// applies.
constexpr bool null = true;
constexpr bool value = false;

// name, primacy, kind, lookup creates, saved
const TypeDecl kTypes[] = {
    {"download_entry", Primary, null, yes, yes},
    {"file_name", Tertiary, value, yes, no},
    {"remote_folder", Secondary, value, yes, no},
    {"download_folder", Secondary, value, yes, no},
    {"transfer_req", Tertiary, value, yes, no},
    {"remote_transfer_req", Tertiary, value, yes, no},
    {"download_socket", Primary, value, yes, no},
    {"download_file", Primary, value, yes, no},
    {"write_position", Tertiary, value, yes, no},
    {"download_entry_status", Primary, value, yes, no},
    {"download_order", Tertiary, value, yes, no},
    {"upload_socket", Primary, value, yes, no},
    {"upload_file", Primary, value, yes, no},
    {"read_position", Tertiary, value, yes, no},
    {"upload_entry_status", Primary, value, yes, no},
    {"upload_order", Tertiary, value, yes, no},
    {"is_active", Tertiary, null, yes, no},
    {"last_receipt_time", Tertiary, value, yes, no},
    {"last_speed_measurement_time", Tertiary, value, yes, no},
    {"bytes_per_second", Tertiary, value, yes, no},
    {"bytes_since_last_receipt", Tertiary, value, yes, no},
    {"place_in_line", Tertiary, value, yes, no},
    {"last_queue_request_time", Tertiary, value, yes, no},
    {"download_thread", Primary, value, yes, no},
    {"subfolder_save_level", Tertiary, value, yes, no},
    {"last_status_change_time", Tertiary, value, yes, no},
    {"upload_entry", Primary, null, yes, no},
    {"filename_as_requested", Tertiary, value, yes, no},
    {"upload_start_time", Tertiary, value, yes, no},
    {"bytes_uploaded", Tertiary, value, yes, no},
    {"upload_thread", Primary, value, yes, no},
    {"effective_upload_order", Tertiary, value, yes, no},
    {"denial_reason", Tertiary, value, yes, no},
    {"complete_download", Primary, null, yes, yes},
    {"complete_download_folder", Secondary, value, yes, no},
    {"complete_download_relative_folder", Secondary, value, yes, no},
    {"complete_download_filename", Tertiary, value, yes, no},
    {"complete_download_file_size", Tertiary, value, yes, no},
    {"complete_download_completion_time", Tertiary, value, yes, no},
    {"empty_share_check_status", Tertiary, value, yes, no},
    {"sent_empty_share_warning_message", Tertiary, value, yes, no},
};

// A, B, A end, B end, A owns B
const RelationDecl kRelations[] = {
    {"download_entry", "user", Many, One, no},
    {"download_entry", "file_name", Many, One, no},
    {"download_entry", "remote_folder", Many, One, no},
    {"download_entry", "file_size", Many, One, no},
    {"download_entry", "download_folder", Many, One, no},
    {"download_entry", "transfer_req", One, One, no},
    {"download_entry", "remote_transfer_req", Many, One, no},
    {"download_entry", "download_socket", One, One, no},
    {"download_entry", "download_thread", One, One, no},
    {"download_entry", "download_file", One, One, no},
    {"download_entry", "write_position", Many, One, no},
    {"download_entry", "download_entry_status", Many, One, no},
    {"download_entry", "download_order", One, One, no},
    {"download_entry", "last_receipt_time", One, One, no},
    {"download_entry", "last_speed_measurement_time", One, One, no},
    {"download_entry", "bytes_per_second", One, One, no},
    {"download_entry", "bytes_since_last_receipt", One, One, no},
    {"download_entry", "place_in_line", Many, One, no},
    {"download_entry", "subfolder_save_level", Many, One, no},
    {"download_entry", "last_status_change_time", Many, One, no},
    {"download_entry_status", "is_active", Many, One, no},
    {"user", "last_queue_request_time", Many, One, no},
    {"upload_entry", "user", Many, One, no},
    {"upload_entry", "shared_file", Many, One, no},
    {"upload_entry", "upload_socket", One, One, no},
    {"upload_entry", "upload_file", One, One, no},
    {"upload_entry", "read_position", Many, One, no},
    {"upload_entry", "upload_entry_status", Many, One, no},
    {"upload_entry", "upload_order", One, One, no},
    {"upload_entry", "transfer_req", One, One, no},
    {"upload_entry_status", "is_active", Many, One, no},
    {"upload_entry", "filename_as_requested", Many, One, no},
    {"upload_entry", "upload_start_time", Many, One, no},
    {"upload_entry", "bytes_uploaded", Many, One, no},
    {"upload_entry", "last_status_change_time", Many, One, no},
    {"upload_entry", "last_receipt_time", One, One, no},
    {"upload_entry", "last_speed_measurement_time", One, One, no},
    {"upload_entry", "bytes_per_second", One, One, no},
    {"upload_entry", "bytes_since_last_receipt", One, One, no},
    {"upload_entry", "upload_thread", One, One, no},
    {"upload_entry", "effective_upload_order", Many, One, no},
    {"denial_reason", "download_entry", One, Many, no},
    {"denial_reason", "upload_entry", One, Many, no},
    {"complete_download", "user", Many, One, no},
    {"complete_download", "complete_download_folder", Many, One, no},
    {"complete_download", "complete_download_relative_folder", Many, One, no},
    {"complete_download", "complete_download_filename", Many, One, no},
    {"complete_download", "complete_download_completion_time", Many, One, no},
    {"complete_download", "complete_download_file_size", Many, One, no},
    {"complete_download", "search_request_text", Many, One, no},
    {"user", "empty_share_check_status", Many, One, no},
    {"user", "sent_empty_share_warning_message", Many, One, no},
};

// type, connected to saved type
const SavedByConnectionDecl kSavedByConnection[] = {
    {"user", "download_entry"},
    {"file_name", "download_entry"},
    {"remote_folder", "download_entry"},
    {"file_size", "download_entry"},
    {"download_folder", "download_entry"},
    {"download_entry_status", "download_entry"},
    {"download_order", "download_entry"},
    {"subfolder_save_level", "download_entry"},
    {"user", "complete_download"},
    {"complete_download_folder", "complete_download"},
    {"complete_download_relative_folder", "complete_download"},
    {"complete_download_filename", "complete_download"},
    {"complete_download_file_size", "complete_download"},
    {"complete_download_completion_time", "complete_download"},
};
}  // namespace

namespace TransfersSchema {
// Per type: name, primacy, kind, whether a lookup creates a missing item, and whether the type is
// saved; only "download_entry" and "complete_download" have saving set, so no upload entry is
// written to the data file.
const std::span<const TypeDecl> types = kTypes;
// Each row joins type A to type B with A's end and B's end; "upload_entry" Many to
// "upload_entry_status" One gives each entry one status while many entries share one status item,
// which lets all entries of a status be found from that item. The ownership column is no on every
// row.
const std::span<const RelationDecl> relations = kRelations;
// A type listed here is saved for items connected to the saved type beside it, e.g. a "user" item
// is written when it is connected to a download or a completed download.
const std::span<const SavedByConnectionDecl> savedByConnection = kSavedByConnection;

void Create()
{
    // Types go first, since the relations and saving rules name them.
    DeclareTypes(types);
    DeclareRelations(relations);
    DeclareSavedByConnection(savedByConnection);
}
}  // namespace TransfersSchema
