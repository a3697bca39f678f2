// HTTPResponse.cpp - the three ways a response is written.

#include "HTTP/HTTPResponse.h"

#include <algorithm>

#include "Foundation/Compression.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "HTTP/HTTPRequest.h"
#include "Network/MessageEndpoint.h"

namespace {

char const kDefaultContentType[] = "text/plain; charset=us-ascii";

}  // namespace

HTTPResponse::HTTPResponse( HTTP::StatusCode status, std::string const& body ) {
    m_statusCode = status;
    m_body = body;
}

HTTPResponse::HTTPResponse( HTTPRequest const& request, bool useCompression )
    : m_requestHeaders( request.m_headers ), m_useCompression( useCompression ) {}

bool HTTPResponse::GetUseCompression() const {
    return m_useCompression &&
           StringIContains( m_requestHeaders.GetHeaderValue( HTTPHeaders::AcceptEncoding ),
                            "gzip" ) &&
           ( m_body.empty() || m_body.size() >= kMinCompressedBody || !m_compressedBody.empty() );
}

void HTTPResponse::CleanStorage() {
    std::string().swap( m_body );
    std::vector<std::uint8_t>().swap( m_compressedBody );
}

std::string HTTPResponse::StatusLine() const {
    return "HTTP/1.1 " + std::to_string( static_cast<int>( m_statusCode ) ) + " " +
           HTTP::GetStatusString( m_statusCode ) + "\r\n";
}

void HTTPResponse::Send( MessageEndpoint& endpoint, std::string const& text ) {
    endpoint.Send( AsOctets( text ) );
    m_sentData = true;
}

void HTTPResponse::StreamResponse( MessageEndpoint& endpoint ) {
    std::string head = StatusLine();
    if ( !m_headers.HasHeader( HTTPHeaders::ContentType ) ) {
        m_headers.AddHeader( HTTPHeaders::ContentType, kDefaultContentType );
    }
    if ( m_compressedBody.empty() && !m_body.empty() && GetUseCompression() ) {
        m_headers.RemoveHeader( HTTPHeaders::ContentLength );
        m_headers.SetHeader( HTTPHeaders::ContentEncoding, "gzip" );
        StartChunkedResponse( endpoint );
        DataCompressor compressor( DataCompressor::Text );
        auto const* data = reinterpret_cast<std::uint8_t const*>( m_body.data() );
        for ( std::size_t at = 0; at < m_body.size(); at += kCompressionSlice ) {
            std::size_t const n = std::min( kCompressionSlice, m_body.size() - at );
            WriteChunk( endpoint, compressor.CompressData(
                                      Range<std::uint8_t const*>( data + at, data + at + n ) ) );
        }
        WriteChunk( endpoint, compressor.FinishCompression() );
        EndChunkedResponse( endpoint );
        EndResponse( endpoint );
        return;
    }
    m_headers.RemoveHeader( HTTPHeaders::TransferEncoding );
    Range<std::uint8_t const*> body = AsOctets( m_body );
    if ( m_compressedBody.empty() ) {
        m_headers.SetHeader( HTTPHeaders::ContentLength, std::to_string( m_body.size() ) );
    } else {
        m_headers.SetHeader( HTTPHeaders::ContentEncoding, "gzip" );
        m_headers.SetHeader( HTTPHeaders::ContentLength,
                             std::to_string( m_compressedBody.size() ) );
        body = AllAsArray( m_compressedBody );
    }
    head += GetHeaderString( m_headers );
    head += "\r\n";
    // A small body rides with the head: one TLS record and one send instead of two costs a copy
    // of a few kilobytes at most. Large bodies are never copied into the head.
    if ( body.size() <= kMaxBodyWithHead ) {
        head.append( reinterpret_cast<char const*>( body.begin() ), body.size() );
        Send( endpoint, head );
        return;
    }
    Send( endpoint, head );
    endpoint.Send( body );
}

void HTTPResponse::StartChunkedResponse( MessageEndpoint& endpoint ) {
    m_headers.RemoveHeader( HTTPHeaders::ContentLength );
    m_headers.SetHeader( HTTPHeaders::TransferEncoding, "chunked" );
    Send( endpoint, StatusLine() + GetHeaderString( m_headers ) + "\r\n" );
}

void HTTPResponse::WriteChunk( MessageEndpoint& endpoint, Range<std::uint8_t const*> data ) {
    if ( data.empty() ) {
        return;
    }
    std::string piece = MakeHexString( static_cast<unsigned long>( data.size() ) );
    piece += "\r\n";
    piece.append( data.begin(), data.end() );
    piece += "\r\n";
    Send( endpoint, piece );
}

void HTTPResponse::EndChunkedResponse( MessageEndpoint& endpoint ) {
    Send( endpoint, "0\r\n" );
}

void HTTPResponse::WriteTailHeaders( MessageEndpoint& endpoint, HTTPHeaders const& trailers ) {
    Send( endpoint, GetHeaderString( trailers ) );
}

void HTTPResponse::EndResponse( MessageEndpoint& endpoint ) {
    Send( endpoint, "\r\n" );
}

void HTTPResponse::SetHeaderData( std::vector<std::uint8_t>& out ) const {
    std::string const head = StatusLine() + GetHeaderString( m_headers ) + "\r\n";
    out.insert( out.end(), head.begin(), head.end() );
}

void HTTPResponse::SetResponseData( std::vector<std::uint8_t>& out ) {
    out.clear();
    bool const compress = GetUseCompression() && m_statusCode == HTTP::OK;
    m_headers.RemoveHeader( HTTPHeaders::TransferEncoding );
    Range<std::uint8_t const*> body = AsOctets( m_body );
    std::vector<std::uint8_t> compressed;
    bool gzip = false;
    if ( compress ) {
        if ( !m_compressedBody.empty() ) {
            body = AllAsArray( m_compressedBody );
            gzip = true;
        } else if ( CompressStringGZip( m_body, compressed ) ) {
            body = AllAsArray( compressed );
            gzip = true;
        } else {
            KORVEL_LOG( 0, "HTTP Response Compression Failed" );
        }
    }
    // The serialised form writes its own length and coding; a field of the same name in the
    // list would make a second, possibly contradicting, one.
    HTTPHeaders rendered = m_headers;
    rendered.RemoveHeader( HTTPHeaders::ContentLength );
    if ( gzip ) {
        rendered.RemoveHeader( HTTPHeaders::ContentEncoding );
    }
    std::string head = StatusLine() + GetHeaderString( rendered );
    if ( !m_headers.HasHeader( HTTPHeaders::ContentType ) ) {
        head += "Content-Type: ";
        head += kDefaultContentType;
        head += "\r\n";
    }
    if ( gzip ) {
        head += "Content-Encoding: gzip\r\n";
    }
    head += "Content-Length: " + std::to_string( body.size() ) + "\r\n\r\n";
    out.reserve( head.size() + body.size() );
    out.assign( head.begin(), head.end() );
    out.insert( out.end(), body.begin(), body.end() );
}

std::string HTTPResponse::GetHTTPString() {
    std::vector<std::uint8_t> out;
    SetResponseData( out );
    return std::string( out.begin(), out.end() );
}
