// SimpleURL.h - a URL text cut into its parts, with host matching and query parameters.

#pragma once

#include <map>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/StringHelpers.h"

// A URL cut by a small grammar into scheme (with its "://"), user information, host, port, path,
// query (with its "?") and fragment (with its "#"). Nothing is validated beyond the cuts and
// nothing is decoded or normalised; there are no default ports. Ordering and equality look at
// the whole text only. A value: copies are independent, and it may be read by many threads.
class SimpleURL {
public:
    enum Option {
        kAbsolute = 0,        // a scheme is required
        kAbsoluteOrPath = 1,  // or a text beginning with "/": path, query and fragment only
        kQuery = 2,           // a query string without its "?", such as a form-encoded body
    };

    // The text is empty, has no scheme, or has a form the option does not allow.
    class InvalidURL : public DetailedException {
    public:
        explicit InvalidURL( std::string const& reason )
            : DetailedException( "InvalidURL:  " + reason ) {}
    };

    SimpleURL() = default;
    // Throws InvalidURL ("Empty", "Missing scheme", "Unrecognized URL format"). A port that is
    // not a number leaves port 0.
    SimpleURL( std::string const& text, Option option );

    // The host equals name, ASCII letters compared without case.
    bool EqualsHost( std::string const& name ) const;

    // The host's last labels equal the domain's labels, without case; so a host is a subdomain
    // of itself, and a domain without labels matches every host.
    bool IsSubdomainOf( std::string const& domain ) const;

    // "*.rest" matches the host and its subdomains by IsSubdomainOf( "rest" ); any other
    // pattern matches the host by EqualsHost.
    bool MatchesWildcard( std::string const& pattern ) const;

    // The name and value pairs of the query, values still percent-encoded, names as written;
    // the last of a repeated name wins. A piece without "=" runs into the next name.
    std::map<std::string, PercentEncodedString> GetQueryParameters() const;

    friend bool operator<( SimpleURL const& a, SimpleURL const& b ) { return a.text < b.text; }

    friend bool operator==( SimpleURL const& a, SimpleURL const& b ) { return a.text == b.text; }

    std::string text;
    std::string scheme;
    std::string userInfo;
    std::string host;
    unsigned port = 0;
    std::string path;
    std::string fragment;
    std::string query;
};
