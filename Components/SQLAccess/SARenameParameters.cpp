// SARenameParameters.cpp - finding ":name" parameters in a statement text.

#include "SQLAccess/SACommand.h"

#include <algorithm>

namespace {

bool IsNameStart( char c ) {
    return ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' ) || c == '_' ||
           static_cast<unsigned char>( c ) >= 0x80;
}

bool IsNamePart( char c ) {
    return IsNameStart( c ) || ( c >= '0' && c <= '9' ) || c == '$';
}

// The end of a quoted text or identifier that opens at "at"; a doubled quote stands for itself
// and, in E'...' texts, a backslash escapes the next character.
std::size_t QuotedEnd( std::string const& text, std::size_t at, bool backslashEscapes ) {
    char const quote = text[at];
    for ( std::size_t i = at + 1; i < text.size(); ++i ) {
        if ( backslashEscapes && text[i] == '\\' ) {
            ++i;
        } else if ( text[i] == quote ) {
            if ( i + 1 < text.size() && text[i + 1] == quote ) {
                ++i;
            } else {
                return i + 1;
            }
        }
    }
    return text.size();
}

// The end of a dollar-quoted body opening at "at", or npos when no "$tag$" opens there.
std::size_t DollarQuotedEnd( std::string const& text, std::size_t at ) {
    std::size_t tagEnd = at + 1;
    if ( tagEnd < text.size() && IsNameStart( text[tagEnd] ) ) {
        while ( tagEnd < text.size() && IsNamePart( text[tagEnd] ) && text[tagEnd] != '$' ) {
            ++tagEnd;
        }
    }
    if ( tagEnd >= text.size() || text[tagEnd] != '$' ) {
        return std::string::npos;
    }
    std::string const tag = text.substr( at, tagEnd + 1 - at );
    std::size_t const close = text.find( tag, tagEnd + 1 );
    return close == std::string::npos ? text.size() : close + tag.size();
}

// The end of a /* */ comment opening at "at"; they nest.
std::size_t BlockCommentEnd( std::string const& text, std::size_t at ) {
    int depth = 0;
    for ( std::size_t i = at; i + 1 < text.size(); ++i ) {
        if ( text[i] == '/' && text[i + 1] == '*' ) {
            ++depth;
            ++i;
        } else if ( text[i] == '*' && text[i + 1] == '/' ) {
            ++i;
            if ( --depth == 0 ) {
                return i + 1;
            }
        }
    }
    return text.size();
}

}  // namespace

SANamedParameters SARenameParameters( std::string const& text ) {
    SANamedParameters result;
    std::size_t i = 0;
    while ( i < text.size() ) {
        char const c = text[i];
        bool const afterName = i > 0 && IsNamePart( text[i - 1] );
        std::size_t end = i + 1;
        if ( c == '\'' ) {
            bool const escapes = i > 0 && ( text[i - 1] == 'E' || text[i - 1] == 'e' ) &&
                                 ( i == 1 || !IsNamePart( text[i - 2] ) );
            end = QuotedEnd( text, i, escapes );
        } else if ( c == '"' ) {
            end = QuotedEnd( text, i, false );
        } else if ( c == '-' && i + 1 < text.size() && text[i + 1] == '-' ) {
            end = std::min( text.find( '\n', i ), text.size() );
        } else if ( c == '/' && i + 1 < text.size() && text[i + 1] == '*' ) {
            end = BlockCommentEnd( text, i );
        } else if ( c == '$' && !afterName ) {
            std::size_t const quoted = DollarQuotedEnd( text, i );
            end = quoted != std::string::npos ? quoted : i + 1;
        } else if ( c == ':' && i + 1 < text.size() && text[i + 1] == ':' ) {
            end = i + 2;
        } else if ( c == ':' && i + 1 < text.size() && IsNameStart( text[i + 1] ) ) {
            end = i + 1;
            while ( end < text.size() && IsNamePart( text[end] ) && text[end] != '$' ) {
                ++end;
            }
            std::string const name = text.substr( i + 1, end - i - 1 );
            auto found = std::find( result.names.begin(), result.names.end(), name );
            if ( found == result.names.end() ) {
                found = result.names.insert( result.names.end(), name );
            }
            result.text += '$';
            result.text += std::to_string( found - result.names.begin() + 1 );
            i = end;
            continue;
        }
        result.text.append( text, i, end - i );
        i = end;
    }
    return result;
}
