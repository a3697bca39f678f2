// HTTPCodes.cpp - the method and status tables.

#include "HTTP/HTTPCodes.h"

#include <iterator>

namespace HTTP {

namespace {

char const* const kMethodTokens[] = { "POST",    "GET",   "HEAD",    "PUT",  "DELETE",
                                      "OPTIONS", "TRACE", "CONNECT", "PATCH" };

struct StatusText {
    int code;
    char const* text;
};

// The reason texts are the system's own wording and go on the wire exactly so.
StatusText const kStatusTexts[] = {
    { 100, "Continue" },
    { 101, "Switching Protocols" },
    { 200, "OK" },
    { 201, "Created" },
    { 202, "Accepted" },
    { 203, "Non Authoritive Info" },
    { 204, "No Content" },
    { 205, "Reset Content" },
    { 206, "Partial Content" },
    { 300, "Multiple Choices" },
    { 301, "Moved Permanently" },
    { 302, "Found" },
    { 303, "See Other" },
    { 304, "Not Modified" },
    { 305, "Use Proxy" },
    { 307, "Temporary Redirect" },
    { 400, "Bad Request" },
    { 401, "Unauthorized" },
    { 402, "Payment Required" },
    { 403, "Forbidden" },
    { 404, "Not Found" },
    { 405, "Method Not Allowed" },
    { 406, "Not Acceptable" },
    { 407, "Proxy Authentication Required" },
    { 408, "Request Timeout" },
    { 409, "Conflict" },
    { 410, "Gone" },
    { 411, "Length Required" },
    { 412, "Precondition Failed" },
    { 413, "Request Entity Too Large" },
    { 414, "Request URI Too Large" },
    { 415, "Unsupported Media Type" },
    { 416, "Request Range Not Satisfiable" },
    { 417, "Expectation Failed" },
    { 500, "Internal Server Error" },
    { 501, "Not Implemented" },
    { 502, "Bad Gateway" },
    { 503, "Service Unavailable" },
    { 504, "Gateway Timeout" },
    { 505, "HTTP Version Not Supported" },
};

}  // namespace

Method GetMethodEnum( std::string const& token ) {
    for ( std::size_t i = 0; i < std::size( kMethodTokens ); ++i ) {
        if ( token == kMethodTokens[i] ) {
            return static_cast<Method>( i );
        }
    }
    return MethodUnknown;
}

std::string GetMethodString( Method method ) {
    if ( static_cast<std::uint32_t>( method ) >= std::size( kMethodTokens ) ) {
        throw InvalidHTTPRequest();
    }
    return kMethodTokens[method];
}

std::string GetStatusString( StatusCode status ) {
    if ( status == StatusUnknown ) {
        return "Unknown Status Code";
    }
    for ( auto const& entry : kStatusTexts ) {
        if ( entry.code == status ) {
            return entry.text;
        }
    }
    return std::string();
}

StatusCode GetStatusCode( unsigned number ) {
    for ( auto const& entry : kStatusTexts ) {
        if ( static_cast<unsigned>( entry.code ) == number ) {
            return static_cast<StatusCode>( entry.code );
        }
    }
    throw HTTPHeaderUnknown();
}

}  // namespace HTTP
