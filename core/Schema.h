#pragma once

#include <span>

#include "core/Type.h"

// Each component declares its part of the schema as tables that read like
// the schema's own: types, relations, and the types saved by connection.
struct TypeDecl {
    const char* name;
    Primacy primacy;
    bool nullType;
    bool createOnLookup;
    bool saved;  // registered with DataSaver::AddSavedType
};

struct RelationDecl {
    const char* a;
    const char* b;
    OneOrMany aEnd;  // most A items one B item may be connected to
    OneOrMany bEnd;  // most B items one A item may be connected to
    bool aOwnsB;
};

struct SavedByConnectionDecl {
    const char* type;
    const char* ownerType;
};

// Words that let the tables read like the schema's own columns:
// {"user", Primary, value, yes, no} and {"user", "is_online", Many, One, no}.
namespace SchemaWords {
inline constexpr bool yes = true;
inline constexpr bool no = false;
inline constexpr bool null = true;
inline constexpr bool value = false;
}  // namespace SchemaWords

// Creates the types (and registers the saved ones with the data saver, when
// one exists), then the relations, then the saved-by-connection rules.
void DeclareTypes(std::span<const TypeDecl> types);
// For types that several components declare: creates those missing and
// checks that those already there are the same kind of type (primacy, kind,
// lookup, saved); a clash throws TypeAlreadyExistsException.
void DeclareSharedTypes(std::span<const TypeDecl> types);
void DeclareRelations(std::span<const RelationDecl> relations);
void DeclareSavedByConnection(std::span<const SavedByConnectionDecl> rules);
