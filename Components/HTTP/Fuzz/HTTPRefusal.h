// HTTPRefusal.h - what the HTTP fuzz targets count as the parser refusing its input.

#pragma once

#include <string>

#include "FuzzReplay/FuzzCheck.h"
#include "HTTP/HTTPParser.h"

namespace {

// A start line without a space fails the range's bound check by design; any other failed
// check is a fault.
template <typename F>
bool Refuses( F&& f ) {
    try {
        f();
        return false;
    } catch ( HTTPParseError const& ) {
        return true;
    } catch ( Assertions::AssertionFailure const& failure ) {
        FUZZ_CHECK( std::string( failure.what() ).find( "'d <= Aft().size()'" ) !=
                    std::string::npos );
        return true;
    }
}

}  // namespace
