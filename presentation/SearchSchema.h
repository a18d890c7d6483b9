#pragma once

#include "core/Schema.h"

// The part of the schema the search tabs keep: the tabs of searches, their
// expansion modes and wish-list alerts, the wish-list rows, the saved filters
// and wish-list filters, and the link of a download to the search it came from.
namespace SearchSchema {
// Declares it once; later calls do nothing.
void Create();
}  // namespace SearchSchema
