// HTMLEscape.cpp - in-place pattern replacement and the five-character HTML entity escapes.

#include "Foundation/HTMLEscape.h"

#include "Foundation/Assertions.h"

void ReplaceEntity( std::string& text, std::string const& entity, std::string const& replacement ) {
    // An empty pattern matches everywhere and, with an empty replacement, for ever.
    KORVEL_ASSERT( !entity.empty() );
    std::string::size_type found = text.find( entity );
    if ( found == std::string::npos ) {
        return;
    }
    // Built in one pass: searching the result after an inserted replacement is the same as
    // searching the input after the replaced occurrence.
    std::string result;
    result.reserve( text.size() );
    std::string::size_type from = 0;
    do {
        result.append( text, from, found - from );
        result += replacement;
        from = found + entity.size();
        found = text.find( entity, from );
    } while ( found != std::string::npos );
    result.append( text, from, std::string::npos );
    text.swap( result );
}

void AddHTMLEscapes( std::string& text ) {
    // The five replacements in order; none of the later ones can match text inserted by an
    // earlier one, so one pass over the bytes gives the same result.
    static char const SPECIAL[] = "&<>\"'";
    if ( text.find_first_of( SPECIAL, 0, sizeof SPECIAL - 1 ) == std::string::npos ) {
        return;
    }
    std::string result;
    result.reserve( text.size() + text.size() / 8 + 8 );
    for ( char const c : text ) {
        switch ( c ) {
        case '&':
            result += "&amp;";
            break;
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        case '"':
            result += "&quot;";
            break;
        case '\'':
            result += "&#039;";
            break;
        default:
            result += c;
        }
    }
    text.swap( result );
}

std::string HTMLEscapeString( std::string const& text ) {
    std::string escaped( text );
    AddHTMLEscapes( escaped );
    return escaped;
}
