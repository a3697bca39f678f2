// UnmangleTypeInfoName.cpp - the readable form of a compiler type name.

#include "Foundation/UnmangleTypeInfoName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

std::string UnmangleTypeInfoName( std::string const& name ) {
    int status = 0;
    std::unique_ptr<char, decltype( &std::free )> const demangled(
        abi::__cxa_demangle( name.c_str(), nullptr, nullptr, &status ), &std::free );
    if ( status != 0 || !demangled ) {
        return name;
    }
    return std::string( demangled.get() );
}
