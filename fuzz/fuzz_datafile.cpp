// Loads arbitrary bytes as the data file: a damaged or hostile file must end
// in DataLoadFailure with an empty graph, never in a crash or a huge allocation.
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
bool GraphIsEmpty()
{
    std::map<std::string, Type*> types;
    d.GetTypes(types);
    for (const auto& [name, type] : types)
        if (type->ItemCount() != 0)
            return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static DataSaver* saver = BuildFuzzSchema();
    d.RemoveAllItems();
    WriteFuzzDefaults();
    try {
        saver->LoadFromBytes(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    } catch (const DataLoadFailure&) {
        if (!GraphIsEmpty())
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
