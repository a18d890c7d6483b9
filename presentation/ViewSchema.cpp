/*
 * Declares the graph types and links behind the transfer tree rows and the share browse pages, as
 * two groups that are declared separately. Each Create function tests whether the first type of
 * its group already exists and returns if so, which makes repeat calls do nothing. Types go in
 * before relations, and the relations also link these types to types declared elsewhere, such as
 * "user" and "remote_folder".
 */
#include "presentation/ViewSchema.h"

#include "core/Data.h"
#include "core/Schema.h"

namespace {
using namespace SchemaWords;

// name, primacy, kind, lookup creates, saved
const TypeDecl kTransferTypes[] = {
    {"download_list_user_node", Primary, value, yes, no}, {"download_list_folder_node", Primary, value, yes, no},
    {"download_list_node", Primary, value, yes, no},      {"upload_list_user_node", Primary, value, yes, no},
    {"upload_list_folder_node", Primary, value, yes, no}, {"upload_list_node", Primary, value, yes, no},
    {"complete_download_alert", Primary, null, yes, no},
};

// A, B, A end, B end, A owns B
const RelationDecl kTransferRelations[] = {
    {"download_list_user_node", "user", One, One, no},
    {"download_list_folder_node", "download_list_user_node", Many, One, no},
    {"download_list_folder_node", "remote_folder", Many, One, no},
    {"download_list_folder_node", "download_list_node", One, Many, no},
    {"download_list_node", "download_entry", One, One, no},
    {"upload_list_user_node", "user", One, One, no},
    {"upload_list_folder_node", "upload_list_user_node", Many, One, no},
    {"upload_list_folder_node", "shared_file_folder", Many, One, no},
    {"upload_list_folder_node", "upload_list_node", One, Many, no},
    {"upload_list_node", "upload_entry", One, One, no},
    {"complete_download_alert", "download_entry", One, One, no},
    {"complete_download_alert", "user", Many, One, no},
    {"complete_download_alert", "remote_folder", Many, One, no},
};

// The folder and file node types are Secondary, unlike the two tab types. No type in this file is
// saved (last column no), so these rows and links live only while the process runs.
const TypeDecl kShareTypes[] = {
    {"user_share_tab", Primary, value, yes, no},
    {"upload_share_tab", Primary, value, yes, no},
    {"user_share_folder_node", Secondary, value, yes, no},
    {"user_share_file_node", Secondary, value, yes, no},
};

const RelationDecl kShareRelations[] = {
    {"user", "user_share_tab", One, One, no},
    {"user", "upload_share_tab", One, One, no},
    {"user_share_folder_node", "user_share_folder", One, One, no},
    {"user_share_file_node", "user_share_file", One, One, no},
};
}  // namespace

namespace ViewSchema {
void CreateTransfers()
{
    // Only the first entry is tested. If that type exists, no type or relation of the group is
    // declared again, whether or not the rest of the group exists.
    if (d.HasType(kTransferTypes[0].name))
        return;
    DeclareTypes(kTransferTypes);
    DeclareRelations(kTransferRelations);
}

void CreateShares()
{
    // Same guard for the share group: the presence of "user_share_tab" alone decides.
    if (d.HasType(kShareTypes[0].name))
        return;
    DeclareTypes(kShareTypes);
    DeclareRelations(kShareRelations);
}
}  // namespace ViewSchema
