// ClassicSpaceTrim.h - cutting the classic locale's white space from both ends of a text in place.

#pragma once

#include <string>

// Blank, tab, line feed, vertical tab, form feed and carriage return: the space class of the
// classic locale, whatever the process's locale is.
inline bool IsClassicSpace( char c ) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Copies only when something is cut.
inline void TrimClassicSpace( std::string& text ) {
    std::string::size_type end = text.size();
    while ( end > 0 && IsClassicSpace( text[end - 1] ) ) {
        --end;
    }
    std::string::size_type begin = 0;
    while ( begin < end && IsClassicSpace( text[begin] ) ) {
        ++begin;
    }
    if ( begin != 0 || end != text.size() ) {
        text = text.substr( begin, end - begin );
    }
}
