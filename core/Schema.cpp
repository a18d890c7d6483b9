#include "core/Schema.h"

#include "core/Data.h"
#include "core/DataSaver.h"

void DeclareTypes(std::span<const TypeDecl> types)
{
    for (const TypeDecl& t : types) {
        d.NewType(t.name, t.primacy, t.nullType, t.createOnLookup);
        if (t.saved && dataSaver)
            dataSaver->AddSavedType(t.name);
    }
}

void DeclareRelations(std::span<const RelationDecl> relations)
{
    for (const RelationDecl& r : relations)
        d.GetType(r.a)->RelateToType(d.GetType(r.b), r.aEnd, r.bEnd, r.aOwnsB);
}

void DeclareSavedByConnection(std::span<const SavedByConnectionDecl> rules)
{
    if (!dataSaver)
        return;
    for (const SavedByConnectionDecl& rule : rules)
        dataSaver->AddSavedByConnectionType(rule.type, rule.ownerType);
}
