// Loads arbitrary bytes as the data file: a damaged or hostile file must end
// in DataLoadFailure with an empty graph, never in a crash or a huge allocation.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/Data.h"
#include "fuzz/FuzzSchema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static DataSaver* saver = BuildFuzzSchema();
    d.RemoveAllItems();
    WriteFuzzDefaults();
    try {
        saver->LoadFromBytes(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    } catch (const DataLoadFailure&) {
        // A failed load leaves nothing behind.
        std::map<std::string, Type*> types;
        d.GetTypes(types);
        for (const auto& [name, type] : types)
            if (type->ItemCount() != 0)
                std::abort();
    }
    return 0;
}
