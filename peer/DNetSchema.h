#pragma once

#include <span>

#include "core/Schema.h"

// The part of the schema the distributed network manager creates: its own
// state values, children, parent candidates and the users already tried.
namespace DNetSchema {
extern const std::span<const TypeDecl> types;
extern const std::span<const RelationDecl> relations;
// Declares both; called once, by the manager's constructor.
void Create();
}  // namespace DNetSchema
