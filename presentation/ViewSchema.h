#pragma once

// The row and page links of the transfer trees and the browse pages. Each
// Create declares its part once per process; later calls do nothing, so
// that forms and tests may both call it.
namespace ViewSchema {
// "download_list_…" and "upload_list_…" rows and "complete_download_alert" (the
// search a download came from is the search schema's).
void CreateTransfers();
// "user_share_tab", "upload_share_tab", "user_share_folder_node", "user_share_file_node".
void CreateShares();
}  // namespace ViewSchema
