// HTTPResponse.h - an HTTP response: streamed plain or gzip-chunked, written chunk by chunk, or
// serialised whole; also the receiver of an answer read by the client.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/Range.h"
#include "HTTP/HTTPParser.h"

class HTTPRequest;
class MessageEndpoint;

// Used by one thread at a time. Every write is one MessageEndpoint::Send of a contiguous range;
// failures of Send pass out unchanged. A response carries exactly one length or one transfer
// coding: fields the writers set replace fields of the same name.
class HTTPResponse : public HTTPParser {
public:
    static constexpr std::size_t kCompressionSlice = 65536;
    static constexpr std::size_t kMinCompressedBody = 1024;
    // Streamed bodies up to this size are sent in one piece with the head.
    static constexpr std::size_t kMaxBodyWithHead = 16 * 1024;

    HTTPResponse() = default;
    HTTPResponse( HTTP::StatusCode status, std::string const& body );
    HTTPResponse( HTTPRequest const& request, bool useCompression );

    void SetCompression( bool flag ) { m_useCompression = flag; }

    bool GetUseCompression() const;

    void SetCompressedBody( std::vector<std::uint8_t> const& data ) { m_compressedBody = data; }

    void CleanStorage();

    bool HasSentData() const { return m_sentData; }

    void StreamResponse( MessageEndpoint& endpoint );
    void StartChunkedResponse( MessageEndpoint& endpoint );
    void WriteChunk( MessageEndpoint& endpoint, Range<std::uint8_t const*> data );
    void EndChunkedResponse( MessageEndpoint& endpoint );
    void WriteTailHeaders( MessageEndpoint& endpoint, HTTPHeaders const& trailers );
    void EndResponse( MessageEndpoint& endpoint );
    void SetHeaderData( std::vector<std::uint8_t>& out ) const;
    void SetResponseData( std::vector<std::uint8_t>& out );
    std::string GetHTTPString() override;

    bool m_sentData = false;
    std::vector<std::uint8_t> m_compressedBody;
    HTTPHeaders m_requestHeaders;
    bool m_useCompression = false;

private:
    std::string StatusLine() const;
    void Send( MessageEndpoint& endpoint, std::string const& text );
};
