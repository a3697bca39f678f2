// CurlHelper.h - small helpers of the transfer object: HTTP success, dates, host lists, curl lists.

#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"

struct curl_slist;

// Frees a whole libcurl string list; null is nothing to free.
struct DisposeBycurl_slist_free_all {
    void operator()( curl_slist* list ) const;
};

class FailedToAppendToCurlList : public BasicException {};

namespace CurlHelper {

bool IsHTTPSuccess( int status );

// libcurl's date parser; -1 for a text it does not read as a date.
std::time_t GetCurlTime( std::string const& text );

// True when the URL's host matches an entry: "*.domain" the domain and hosts below it, any other
// entry the host exactly, letters without case. An unparsable URL matches nothing.
bool URLMatchesHostList( std::string const& url, std::vector<std::string> const& entries );
bool URLMatchesHostList( std::string const& url, std::string const& listText );

// True when an entry equals the URL's host exactly (without case); no wildcards. Used where a
// match switches checks off, so a pattern can never widen to hosts nobody named.
bool URLHostIsListed( std::string const& url, std::string const& listText );

// The URL with any user information ("user:password@") removed, for logs and records.
std::string RemoveUserInfo( std::string const& url );

}  // namespace CurlHelper

void AppendToCurlList( Owned<curl_slist*, DisposeBycurl_slist_free_all>& list,
                       std::string const& text );
