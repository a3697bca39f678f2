// HTTPCodes.h - request methods and response statuses with their wire tokens and reason texts.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Exceptions.h"

// A method value without a token was to be written.
class InvalidHTTPRequest : public BasicException {};

// A status number that is not one of the known statuses.
class HTTPHeaderUnknown : public BasicException {};

namespace HTTP {

enum Method : std::uint32_t {
    POST = 0,
    GET = 1,
    HEAD = 2,
    PUT = 3,
    DELETE = 4,
    OPTIONS = 5,
    TRACE = 6,
    CONNECT = 7,
    PATCH = 8,
    MethodResponse = 9,
    MethodUnset = 10,
    MethodUnknown = 11,
};

enum StatusCode : std::int32_t {
    StatusUnknown = -1,
    Continue = 100,
    SwitchingProtocols = 101,
    OK = 200,
    Created = 201,
    Accepted = 202,
    NonAuthoritativeInformation = 203,
    NoContent = 204,
    ResetContent = 205,
    PartialContent = 206,
    MultipleChoices = 300,
    MovedPermanently = 301,
    Found = 302,
    SeeOther = 303,
    NotModified = 304,
    UseProxy = 305,
    TemporaryRedirect = 307,
    BadRequest = 400,
    Unauthorized = 401,
    PaymentRequired = 402,
    Forbidden = 403,
    NotFound = 404,
    MethodNotAllowed = 405,
    NotAcceptable = 406,
    ProxyAuthenticationRequired = 407,
    RequestTimeout = 408,
    Conflict = 409,
    Gone = 410,
    LengthRequired = 411,
    PreconditionFailed = 412,
    RequestEntityTooLarge = 413,
    RequestURITooLarge = 414,
    UnsupportedMediaType = 415,
    RequestRangeNotSatisfiable = 416,
    ExpectationFailed = 417,
    // Not a member of the reason table; answers a header block over the limit.
    RequestHeaderFieldsTooLarge = 431,
    InternalServerError = 500,
    NotImplemented = 501,
    BadGateway = 502,
    ServiceUnavailable = 503,
    GatewayTimeout = 504,
    HTTPVersionNotSupported = 505,
};

// Exact, case-sensitive; anything else is MethodUnknown.
Method GetMethodEnum( std::string const& token );
// Throws InvalidHTTPRequest for a value without a token.
std::string GetMethodString( Method method );
// "Unknown Status Code" for StatusUnknown, empty for a value outside the table.
std::string GetStatusString( StatusCode status );
// Throws HTTPHeaderUnknown for a number outside the table.
StatusCode GetStatusCode( unsigned number );

}  // namespace HTTP
