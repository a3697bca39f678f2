// HTTPRequest.cpp - request path segments (decoded by libcurl) and the request head.

#include "HTTP/HTTPRequest.h"

#include <curl/curl.h>

#include <memory>

#include "Foundation/NumericConversion.h"
#include "Foundation/StringHelpers.h"

namespace {

std::vector<std::string> RawSegments( std::string const& url ) {
    std::string const path = url.substr( 0, url.find_first_of( "?#" ) );
    std::vector<std::string> segments;
    for ( auto& segment : MySplit( path, "/" ) ) {
        if ( !segment.empty() ) {
            segments.push_back( std::move( segment ) );
        }
    }
    return segments;
}

}  // namespace

void ReadPipelinedRequests( HTTPRequest& current,
                            Range<std::uint8_t const*> bytes,
                            std::vector<HTTPRequest>& complete ) {
    SplitRange<std::uint8_t const*> rest( bytes );
    while ( !rest.Aft().empty() ) {
        current.Read( rest.Aft() );
        rest.Advance( current.GetConsumedCount() );
        if ( current.m_state != HTTPParser::ReadComplete ) {
            return;
        }
        HTTPRequest next;
        next.SetMaxBodySize( current.GetMaxBodySize() );
        next.SetMaxLineSize( current.GetMaxLineSize() );
        complete.push_back( std::move( current ) );
        current = std::move( next );
    }
}

std::string PercentDecodeSegment( std::string const& segment ) {
    int const length = Narrow<int>( segment.size() );
    // Without a "%" decoding changes nothing; the easy handle costs more than the rest of a
    // request's routing.
    if ( segment.find( '%' ) == std::string::npos ) {
        return segment;
    }
    std::unique_ptr<CURL, void ( * )( CURL* )> handle( curl_easy_init(), &curl_easy_cleanup );
    if ( !handle ) {
        throw std::bad_alloc();
    }
    int decodedLength = 0;
    char* decoded = curl_easy_unescape( handle.get(), segment.data(), length, &decodedLength );
    if ( decoded == nullptr ) {
        throw std::bad_alloc();
    }
    // The decoded text ends at its first NUL.
    std::string const text( decoded );
    curl_free( decoded );
    return text;
}

HTTPRequest::HTTPRequest( HTTP::Method method, std::string const& url, std::string const& body ) {
    m_method = method;
    SetRequestURL( url );
    m_body = body;
}

std::string HTTPRequest::GetTopLevelPath() const {
    std::vector<std::string> const segments = RawSegments( m_url );
    return segments.empty() ? std::string() : PercentDecodeSegment( segments.front() );
}

std::vector<std::string> HTTPRequest::GetURLParts() const {
    std::vector<std::string> parts;
    for ( auto const& segment : RawSegments( m_url ) ) {
        parts.push_back( PercentDecodeSegment( segment ) );
    }
    return parts;
}

std::string HTTPRequest::GetHTTPSHeader() {
    std::string head = HTTP::GetMethodString( m_method );
    if ( m_url.find_first_of( std::string( "\r\n\0 ", 4 ) ) != std::string::npos ) {
        throw InvalidHTTPRequest();
    }
    head += ' ';
    head += m_url;
    head += " HTTP/1.1\r\n";
    m_headers.SetHeader( HTTPHeaders::ContentLength, std::to_string( m_body.size() ) );
    head += GetHeaderString( m_headers );
    head += "\r\n";
    return head;
}

std::string HTTPRequest::GetHTTPString() {
    return GetHTTPSHeader() + m_body;
}
