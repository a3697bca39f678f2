// UnmangleTypeInfoName.h - the readable form of a compiler type name.

#pragma once

#include <string>

// The demangled form of a type-information name ("i" gives "int", "3Foo" gives "Foo"); the name
// unchanged when it cannot be demangled.
std::string UnmangleTypeInfoName( std::string const& name );
