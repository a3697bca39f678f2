// UnmangleTypeInfoName.cpp - the readable form of a compiler type name.

#include "Foundation/UnmangleTypeInfoName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

std::string UnmangleTypeInfoName( std::string const& name ) {
    int status = 0;
    std::unique_ptr<char, decltype( &std::free )> const demangled(
        abi::__cxa_demangle( name.c_str(), nullptr, nullptr, &status ), &std::free );
    if ( status != 0 || !demangled ) {
        return name;
    }
    return std::string( demangled.get() );
}

char const* ReadableTypeName( std::type_info const& type ) noexcept {
    char const* name = type.name();
    // Types with internal linkage get a leading '*' in their mangled name.
    if ( name[0] == '*' ) {
        ++name;
    }
    try {
        // Never destroyed: exceptions may be described during static destruction. Keyed by the
        // name's text, since one type may have several type_info objects across libraries.
        static std::mutex* const mutex = new std::mutex;
        static auto* const names = new std::map<std::string, std::string, std::less<>>;
        std::lock_guard<std::mutex> const lock( *mutex );
        auto found = names->find( std::string_view( name ) );
        if ( found == names->end() ) {
            found = names->emplace( name, UnmangleTypeInfoName( name ) ).first;
        }
        return found->second.c_str();
    } catch ( ... ) {
        return name;
    }
}
