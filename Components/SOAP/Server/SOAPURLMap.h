// SOAPURLMap.h - what the API makes of the first element of a request's path.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One API path: how many path elements it takes (the first included; 4294967295 is no limit),
// whether it must be authenticated and may use HTTP (Basic or NTLM) authentication, and the
// content type of its information and diagnostic answers.
struct SOAPURLInfo {
    static constexpr std::uint32_t kNoLimit = 4294967295u;

    std::string m_name;
    bool m_requiresAuth = false;
    bool m_allowHTTPAuth = false;
    std::uint32_t m_maxElements = 0;
    std::uint32_t m_minElements = 0;
    std::string m_contentType;
};

// Keyed by the first path element, compared bytewise; a first element not in the map names a
// static file of the HTTP folder.
using SOAPURLMap = std::map<std::string, SOAPURLInfo>;

// The sixteen API paths.
SOAPURLMap MakeSOAPURLMap();

// What a request's path elements (decoded, empty ones dropped) lead to: a static file, a 404 for
// an element count outside the entry's bounds, or the entry. The module server's status page
// ("module", "server", "status", ...) requires authentication and allows HTTP authentication.
struct SOAPPathRoute {
    enum Kind { Static, NotFound, Mapped };

    Kind kind = Static;
    SOAPURLInfo info;
};

SOAPPathRoute RouteSOAPPath( SOAPURLMap const& map, std::vector<std::string> const& elements );

// Whether an element of the URL's path holds "/", a backslash or NUL once percent-decoded: such an
// element would name another folder, or be cut short, when joined into a file path.
bool HasUnsafePathElement( std::string const& url );
