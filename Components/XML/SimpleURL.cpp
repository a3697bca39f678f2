// SimpleURL.cpp - a URL text cut into its parts, with host matching and query parameters.

#include "XML/SimpleURL.h"

#include <vector>

#include "Foundation/GetObjectFromString.h"

namespace {

// Not path = "/": g++ 12 warns wrongly (-Wrestrict) on assigning a one-character literal.
void SetRootPath( std::string& path ) {
    path.assign( 1, '/' );
}

}  // namespace

SimpleURL::SimpleURL( std::string const& text, Option option ) : text( text ) {
    if ( text.empty() ) {
        throw InvalidURL( "Empty" );
    }

    std::size_t pathBegin = 0;
    if ( option == kQuery ) {
        query = "?" + text;
    } else if ( text[0] == '/' && option != kAbsolute ) {
        if ( option != kAbsoluteOrPath ) {
            throw InvalidURL( "Unrecognized URL format" );
        }
    } else {
        std::size_t const separator = text.find( "://" );
        if ( separator == std::string::npos || separator == 0 ) {
            throw InvalidURL( "Missing scheme" );
        }
        std::size_t const authorityBegin = separator + 3;
        scheme = text.substr( 0, authorityBegin );
        std::size_t const authorityEnd = text.find_first_of( "/#?", authorityBegin );
        host = text.substr( authorityBegin, authorityEnd - authorityBegin );

        std::size_t const at = host.find( '@' );
        if ( at != std::string::npos ) {
            userInfo = host.substr( 0, at );
            host.erase( 0, at + 1 );
        }
        std::size_t const colon = host.find( ':' );
        if ( colon != std::string::npos ) {
            GetObjectFromString<unsigned>( host.substr( colon + 1 ), port );
            host.erase( colon );
        }
        if ( authorityEnd == std::string::npos ) {
            SetRootPath( path );
            return;
        }
        pathBegin = authorityEnd;
    }

    std::size_t const question = text.find( '?', pathBegin );
    std::size_t const hash = text.find( '#', pathBegin );
    if ( hash != std::string::npos ) {
        fragment = text.substr( hash );
        if ( question < hash ) {
            query = text.substr( question, hash - question );
            path = text.substr( pathBegin, question - pathBegin );
        } else {
            path = text.substr( pathBegin, hash - pathBegin );
        }
    } else if ( question != std::string::npos ) {
        query = text.substr( question );
        path = text.substr( pathBegin, question - pathBegin );
    } else {
        path = text.substr( pathBegin );
    }
    if ( path.empty() ) {
        SetRootPath( path );
    }
}

bool SimpleURL::EqualsHost( std::string const& name ) const {
    return EqualIgnoringCase( host, name );
}

bool SimpleURL::IsSubdomainOf( std::string const& domain ) const {
    std::vector<std::string> const hostLabels = MySplit( host, "." );
    std::vector<std::string> const domainLabels = MySplit( domain, "." );
    if ( domainLabels.size() > hostLabels.size() ) {
        return false;
    }
    auto hostLabel = hostLabels.rbegin();
    for ( auto domainLabel = domainLabels.rbegin(); domainLabel != domainLabels.rend();
          ++domainLabel, ++hostLabel ) {
        if ( !EqualIgnoringCase( *domainLabel, *hostLabel ) ) {
            return false;
        }
    }
    return true;
}

bool SimpleURL::MatchesWildcard( std::string const& pattern ) const {
    if ( pattern.starts_with( "*." ) ) {
        return IsSubdomainOf( pattern.substr( 2 ) );
    }
    return EqualsHost( pattern );
}

std::map<std::string, PercentEncodedString> SimpleURL::GetQueryParameters() const {
    std::map<std::string, PercentEncodedString> parameters;
    if ( query.empty() ) {
        return parameters;
    }
    std::size_t start = 1;
    for ( ;; ) {
        std::size_t const equals = query.find( '=', start );
        if ( equals == std::string::npos ) {
            break;
        }
        std::size_t const ampersand = query.find( '&', equals + 1 );
        std::size_t const valueEnd = ampersand == std::string::npos ? query.size() : ampersand;
        parameters.insert_or_assign(
            query.substr( start, equals - start ),
            PercentEncodedString( query.substr( equals + 1, valueEnd - equals - 1 ) ) );
        if ( ampersand == std::string::npos ) {
            break;
        }
        start = ampersand + 1;
    }
    return parameters;
}
