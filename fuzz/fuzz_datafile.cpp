// Loads arbitrary bytes as the data file: a damaged or hostile file must end
// in DataLoadFailure with the graph as it was before, never in a crash or a
// huge allocation.
// A file that loads is saved, and the saved bytes must load back to a graph
// that saves the same bytes again.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "core/Data.h"
#include "fuzz/FuzzSchema.h"

namespace {
std::size_t TotalItems()
{
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    std::size_t total = 0;
    for (const auto& [name, type] : types)
        total += type->ItemCount();
    return total;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static DataSaver* saver = BuildFuzzSchema();
    d.RemoveAllItems();
    WriteFuzzDefaults();
    const QByteArray before = saver->SaveToBytes();
    const std::size_t itemsBefore = TotalItems();
    try {
        saver->LoadFromBytes(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    } catch (const DataLoadFailure&) {
        if (TotalItems() != itemsBefore || saver->SaveToBytes() != before)
            std::abort();
        return 0;
    }
    const QByteArray first = saver->SaveToBytes();
    d.RemoveAllItems();
    WriteFuzzDefaults();
    try {
        saver->LoadFromBytes(first);
    } catch (const DataLoadFailure&) {
        std::abort();  // our own output must load
    }
    if (saver->SaveToBytes() != first)
        std::abort();
    return 0;
}
