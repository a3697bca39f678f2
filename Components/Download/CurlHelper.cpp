// CurlHelper.cpp - small helpers of the transfer object: HTTP success, dates, host lists, curl
// lists.

#include "Download/CurlHelper.h"

#include <curl/curl.h>

#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "XML/SimpleURL.h"

void DisposeBycurl_slist_free_all::operator()( curl_slist* list ) const {
    if ( list != nullptr ) {
        curl_slist_free_all( list );
    }
}

namespace CurlHelper {

bool IsHTTPSuccess( int status ) {
    return status >= 200 && status <= 299;
}

std::time_t GetCurlTime( std::string const& text ) {
    return curl_getdate( text.c_str(), nullptr );
}

bool URLMatchesHostList( std::string const& url, std::vector<std::string> const& entries ) {
    try {
        SimpleURL parsed( url, SimpleURL::kAbsolute );
        for ( auto const& entry : entries ) {
            if ( parsed.MatchesWildcard( TrimWhiteSpace( entry ) ) ) {
                return true;
            }
        }
    } catch ( ... ) {
        KORVEL_LOG( 10, "Error parsing URL: " << WhatOfCaughtException() );
    }
    return false;
}

bool URLMatchesHostList( std::string const& url, std::string const& listText ) {
    return URLMatchesHostList( url, MySplit( listText, "," ) );
}

bool URLHostIsListed( std::string const& url, std::string const& listText ) {
    try {
        SimpleURL parsed( url, SimpleURL::kAbsolute );
        for ( auto const& entry : MySplit( listText, "," ) ) {
            std::string name = TrimWhiteSpace( entry );
            if ( !name.empty() && parsed.EqualsHost( name ) ) {
                return true;
            }
        }
    } catch ( ... ) {
        KORVEL_LOG( 10, "Error parsing URL: " << WhatOfCaughtException() );
    }
    return false;
}

std::string RemoveUserInfo( std::string const& url ) {
    auto schemeEnd = url.find( "://" );
    if ( schemeEnd == std::string::npos ) {
        return url;
    }
    auto authorityBegin = schemeEnd + 3;
    auto authorityEnd = url.find_first_of( "/?#", authorityBegin );
    if ( authorityEnd == std::string::npos ) {
        authorityEnd = url.size();
    }
    auto at = url.rfind( '@', authorityEnd - 1 );
    if ( at == std::string::npos || at < authorityBegin ) {
        return url;
    }
    return url.substr( 0, authorityBegin ) + url.substr( at + 1 );
}

}  // namespace CurlHelper

void AppendToCurlList( Owned<curl_slist*, DisposeBycurl_slist_free_all>& list,
                       std::string const& text ) {
    curl_slist* head = curl_slist_append( list.Get(), text.c_str() );
    if ( head == nullptr ) {
        throw FailedToAppendToCurlList();
    }
    if ( head != list.Get() ) {
        list.Release();
        list.Reset( head );
    }
}
