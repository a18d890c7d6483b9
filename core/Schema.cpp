/*
 * Turns the schema tables into calls on the graph d and, when one exists, on dataSaver. Without a
 * saver, the saved flags and the saved-by-connection rules are ignored.
 */
#include "core/Schema.h"

#include "core/Data.h"
#include "core/DataSaver.h"
#include "core/Exceptions.h"

void DeclareTypes(std::span<const TypeDecl> types)
{
    for (const TypeDecl& t : types) {
        d.NewType(t.name, t.primacy, t.nullType, t.createOnLookup);
        if (t.saved && dataSaver)
            dataSaver->AddSavedType(t.name);
    }
}

void DeclareSharedTypes(std::span<const TypeDecl> types)
{
    for (const TypeDecl& t : types) {
        // A new name is declared one entry at a time. An existing one must agree on every flag,
        // and the saved flag is checked only when a saver exists to record it.
        Type* existing = d.HasType(t.name);
        if (!existing) {
            DeclareTypes(std::span<const TypeDecl>(&t, 1));
            continue;
        }
        const bool saved = dataSaver && dataSaver->SavedTypes().count(existing) != 0;
        if (existing->GetPrimacy() != t.primacy || existing->IsNullType() != t.nullType ||
            existing->CreatesOnLookup() != t.createOnLookup || (dataSaver && saved != t.saved))
            throw TypeAlreadyExistsException();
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
