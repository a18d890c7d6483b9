/*
 * Declares the search tabs' share of the schema from two tables. The type table gives each type's
 * primacy, kind, whether lookup creates it and whether it is saved. The relation table gives the
 * two types, their ends and whether A owns B. Create hands the types to DeclareTypes first and
 * then the relations to DeclareRelations.
 */
#include "presentation/SearchSchema.h"

#include "core/Data.h"

namespace {
using namespace SchemaWords;

// name, primacy, kind, lookup creates, saved
const TypeDecl kTypes[] = {
    {"search_results_widget", Primary, value, yes, no}, {"search_results_widget_alerted", Tertiary, null, yes, no},
    {"expand_folders", Tertiary, value, yes, no},       {"expand_users", Tertiary, value, yes, no},
    {"wish_list_node", Primary, value, yes, no},        {"wish_list_item_filter_text", Tertiary, value, yes, yes},
    {"saved_filter", Primary, value, yes, yes},
};

// A, B, A end, B end, A owns B
const RelationDecl kRelations[] = {
    {"search_results_widget", "search_request", One, Many, no},
    {"search_results_widget", "wish_list_item", One, One, no},
    {"search_results_widget", "search_results_widget_alerted", Many, One, no},
    {"search_results_widget", "expand_folders", Many, One, no},
    {"search_results_widget", "expand_users", Many, One, no},
    {"wish_list_item", "wish_list_node", One, One, no},
    {"wish_list_item", "wish_list_item_filter_text", Many, One, no},
    {"search_request_text", "download_entry", One, Many, no},
};
}  // namespace

namespace SearchSchema {
void Create()
{
    // The first type of the table stands for the whole set: once it exists, both tables count as
    // declared and nothing is declared a second time.
    if (d.HasType("search_results_widget"))
        return;
    DeclareTypes(kTypes);
    DeclareRelations(kRelations);
}
}  // namespace SearchSchema
