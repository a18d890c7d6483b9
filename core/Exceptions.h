/*
 * Exception types that graph operations throw on misuse, each with a fixed what() message.
 * Item::Connect and Item::GetItems throw NotRelatedException when the two types have no relation.
 */
#pragma once

#include <exception>

// Misuse of the graph: programming errors that nothing catches.
class TypeAlreadyExistsException : public std::exception {
public:
    // Messages are string literals, so what() never allocates.
    const char* what() const noexcept override { return "type already exists"; }
};
class AlreadyRelatedException : public std::exception {
public:
    const char* what() const noexcept override { return "types already related"; }
};
class NotRelatedException : public std::exception {
public:
    const char* what() const noexcept override { return "types not related"; }
};
class NullTypeException : public std::exception {
public:
    const char* what() const noexcept override { return "value operation on a null type"; }
};
class TypeNotFoundException : public std::exception {
public:
    const char* what() const noexcept override { return "type not found"; }
};
