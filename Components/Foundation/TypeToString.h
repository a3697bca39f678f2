// TypeToString.h - a value's text by lexical conversion, with a fallback when that fails.

#pragma once

#include <string>

#include <boost/lexical_cast.hpp>

// Numbers come out as lexical_cast writes them (unsigned integers as plain decimal digits, doubles
// with enough digits to read back the same value); other types through their stream operator.
// A conversion that fails, or a stream operator that throws, gives the fallback.
template <typename T>
std::string TypeToString( T const& value, std::string const& fallback ) {
    try {
        return boost::lexical_cast<std::string>( value );
    } catch ( ... ) {
        return fallback;
    }
}
