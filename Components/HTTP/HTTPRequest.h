// HTTPRequest.h - an HTTP request, received or to be sent: its path segments and its head.

#pragma once

#include <string>
#include <vector>

#include "HTTP/HTTPParser.h"

// The method, target, fields and body are the parser's members.
class HTTPRequest : public HTTPParser {
public:
    HTTPRequest() = default;
    // The URL's spaces become "%20".
    HTTPRequest( HTTP::Method method, std::string const& url, std::string const& body );

    std::string GetURL() const { return m_url; }

    // The first non-empty path segment, percent-decoded; empty when there is none.
    std::string GetTopLevelPath() const;
    // Every non-empty path segment in order, each percent-decoded; a decoded "/" does not split.
    std::vector<std::string> GetURLParts() const;
    // The request line, the fields with "content-length" rewritten to the body's length (last),
    // and the empty line. Throws InvalidHTTPRequest for a method without a token or a target
    // holding CR, LF or NUL.
    std::string GetHTTPSHeader();
    std::string GetHTTPString() override;
};

// Reads a stream of pipelined requests: the bytes go to current, each request they complete is
// moved to complete, in order, and the next one starts as a fresh request with the same body
// and line limits. A refusal propagates as from HTTPParser::Read, the requests completed before it already
// in complete. Fed the same stream in any division, the same requests come out.
void ReadPipelinedRequests( HTTPRequest& current,
                            Range<std::uint8_t const*> bytes,
                            std::vector<HTTPRequest>& complete );

// The segment with every "%" and two hexadecimal digits decoded, up to the first decoded NUL.
std::string PercentDecodeSegment( std::string const& segment );
