// GetObjectFromString.cpp - reading a whole text as a value, reporting success instead of throwing.

#include "Foundation/GetObjectFromString.h"

#include <boost/lexical_cast.hpp>

template <typename T>
bool GetObjectFromString( std::string const& text, T& value ) {
    if ( text.empty() ) {
        return false;
    }
    T converted;
    if ( !boost::conversion::try_lexical_convert( text, converted ) ) {
        return false;
    }
    value = converted;
    return true;
}

template bool GetObjectFromString<int>( std::string const& text, int& value );
template bool GetObjectFromString<long>( std::string const& text, long& value );
template bool GetObjectFromString<unsigned int>( std::string const& text, unsigned int& value );
template bool GetObjectFromString<unsigned long>( std::string const& text, unsigned long& value );
template bool GetObjectFromString<bool>( std::string const& text, bool& value );
template bool GetObjectFromString<double>( std::string const& text, double& value );

// boost's reader multiplies the digits of a type narrower than int after promotion to int, before
// it checks that they are digits, which overflows on some other characters; the same rules here.
template <>
bool GetObjectFromString<unsigned short>( std::string const& text, unsigned short& value ) {
    std::size_t i = 0;
    bool negative = false;
    if ( i < text.size() && ( text[i] == '+' || text[i] == '-' ) ) {
        negative = text[i] == '-';
        ++i;
    }
    if ( i == text.size() ) {
        return false;
    }
    unsigned magnitude = 0;
    for ( ; i < text.size(); ++i ) {
        if ( text[i] < '0' || text[i] > '9' ) {
            return false;
        }
        magnitude = magnitude * 10 + unsigned( text[i] - '0' );
        if ( magnitude > 65535 ) {
            return false;
        }
    }
    value = static_cast<unsigned short>( negative ? 65536 - magnitude : magnitude );
    return true;
}

template <>
bool GetObjectFromString<std::string>( std::string const& text, std::string& value ) {
    value = text;
    return true;
}
