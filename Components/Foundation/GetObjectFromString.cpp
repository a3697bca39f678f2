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
template bool GetObjectFromString<unsigned short>( std::string const& text, unsigned short& value );
template bool GetObjectFromString<unsigned int>( std::string const& text, unsigned int& value );
template bool GetObjectFromString<unsigned long>( std::string const& text, unsigned long& value );
template bool GetObjectFromString<bool>( std::string const& text, bool& value );
template bool GetObjectFromString<double>( std::string const& text, double& value );

template <>
bool GetObjectFromString<std::string>( std::string const& text, std::string& value ) {
    value = text;
    return true;
}
