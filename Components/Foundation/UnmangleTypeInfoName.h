// UnmangleTypeInfoName.h - the readable form of a compiler type name.

#pragma once

#include <string>
#include <typeinfo>

// The demangled form of a type-information name ("i" gives "int", "3Foo" gives "Foo"); the name
// unchanged when it cannot be demangled.
std::string UnmangleTypeInfoName( std::string const& name );

// The demangled name of the type ("(anonymous namespace)::Foo" for a type with internal linkage),
// made once per type and kept until the process ends, so the text outlives any exception that
// names it. The mangled name when demangling fails or memory runs out. Safe from any thread.
char const* ReadableTypeName( std::type_info const& type ) noexcept;
