// SOAPURLMap.cpp - the table of API paths.

#include "SOAP/Server/SOAPURLMap.h"

#include <string.h>
#include <strings.h>

SOAPURLMap MakeSOAPURLMap() {
    struct Row {
        char const* name;
        char const* contentType;
        bool requiresAuth;
        bool allowHTTPAuth;
        std::uint32_t minElements;
        std::uint32_t maxElements;
    };

    std::uint32_t const any = SOAPURLInfo::kNoLimit;
    Row const rows[] = {
        { "hash", "text/plain", false, false, 2, 2 },
        { "string.json", "application/json", true, true, 1, 1 },
        { "file", "application/octet-stream", false, false, 2, any },
        { "cache", "application/octet-stream", false, false, 2, 2 },
        { "string", "text/plain", true, true, 2, 2 },
        { "soap", "text/xml;charset=UTF-8", true, false, 1, 1 },
        { "auth", "text/plain", true, true, 1, 1 },
        { "saml2", "text/html", true, true, 2, 3 },
        { "info", "text/html", true, true, 1, 1 },
        { "thread", "application/json", true, true, 1, 1 },
        { "info.json", "application/json", true, true, 1, 1 },
        { "sensor-stats.json", "application/json", true, true, 1, 1 },
        { "plugin", "text/plain", true, false, 2, any },
        { "module", "text/plain", true, false, 2, any },
        { "export", "application/octet-stream", true, false, 3, any },
        { "single-use-request", "application/json", true, false, 1, any },
    };
    SOAPURLMap map;
    for ( Row const& row : rows ) {
        SOAPURLInfo& info = map[row.name];
        info.m_name = row.name;
        info.m_requiresAuth = row.requiresAuth;
        info.m_allowHTTPAuth = row.allowHTTPAuth;
        info.m_maxElements = row.maxElements;
        info.m_minElements = row.minElements;
        info.m_contentType = row.contentType;
    }
    return map;
}

SOAPPathRoute RouteSOAPPath( SOAPURLMap const& map, std::vector<std::string> const& elements ) {
    SOAPPathRoute route;
    auto const found = elements.empty() ? map.end() : map.find( elements.front() );
    if ( found == map.end() ) {
        return route;
    }
    route.info = found->second;
    std::size_t const n = elements.size();
    if ( n < route.info.m_minElements || n > route.info.m_maxElements ) {
        route.kind = SOAPPathRoute::NotFound;
        return route;
    }
    route.kind = SOAPPathRoute::Mapped;
    if ( n >= 3 && elements[0] == "module" && elements[1] == "server" && elements[2] == "status" ) {
        route.info.m_requiresAuth = true;
        route.info.m_allowHTTPAuth = true;
    }
    return route;
}

bool HasUnsafePathElement( std::string const& url ) {
    std::string const path = url.substr( 0, url.find_first_of( "?#" ) );
    if ( path.find( '\\' ) != std::string::npos ) {
        return true;
    }
    // A decoded "/" or backslash can only come from its escape; "%25" decodes to a plain "%".
    for ( std::size_t at = path.find( '%' ); at != std::string::npos;
          at = path.find( '%', at + 1 ) ) {
        if ( at + 3 > path.size() ) {
            break;
        }
        char const* escape = path.c_str() + at;
        if ( strncasecmp( escape, "%2f", 3 ) == 0 || strncasecmp( escape, "%5c", 3 ) == 0 ||
             strncmp( escape, "%00", 3 ) == 0 ) {
            return true;
        }
    }
    return false;
}
