// HTTPParserBenchmark.cpp - the incremental parser against libhttp-parser on a SOAP-like POST and
// a 64 KiB chunked body, whole and in 1,460-byte pieces, and header blocks fed one byte per call.

#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <string>
#include <utility>
#include <vector>

#include "HTTP/HTTPRequest.h"

namespace {

// 795 bytes: the size of a typical request of the server's SOAP interface.
std::string SoapPost() {
    std::string const head =
        "POST /api/soap/ActionService HTTP/1.1\r\n"
        "Host: server.example:52311\r\n"
        "User-Agent: Korvel-Client/7.4\r\n"
        "Accept: text/xml, application/soap+xml\r\n"
        "Accept-Encoding: gzip\r\n"
        "Content-Type: text/xml; charset=utf-8\r\n"
        "SOAPAction: \"urn:Korvel#QueryComputers\"\r\n"
        "Authorization: Basic YWRtaW46c2VjcmV0\r\n"
        "Connection: keep-alive\r\n";
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><QueryComputers "
        "xmlns=\"urn:Korvel\"><Filter>";
    std::string const tail = "</Filter></QueryComputers></soap:Body></soap:Envelope>";
    std::size_t const fixed = head.size() + body.size() + tail.size() + 4 + 20;
    body += std::string( 795 - fixed - std::to_string( 795 ).size() + 3, 'x' );
    body += tail;
    std::string request = head + "Content-Length: " + std::to_string( body.size() ) + "\r\n\r\n";
    request += body;
    return request;
}

std::string ChunkedPost() {
    std::string request = "POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string const chunk( 4096, 'c' );
    for ( int i = 0; i < 16; ++i ) {
        request += "1000\r\n" + chunk + "\r\n";
    }
    return request + "0\r\n\r\n";
}

std::string HeaderBlock( std::size_t size ) {
    std::string request = "GET /x HTTP/1.1\r\n";
    for ( int i = 0; request.size() < size; ++i ) {
        request += "X-Field-" + std::to_string( i ) + ": some value of a header field\r\n";
    }
    return request + "\r\n";
}

std::vector<std::pair<std::size_t, std::size_t>> Pieces( std::string const& text,
                                                         std::size_t size ) {
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    for ( std::size_t at = 0; at < text.size(); at += size ) {
        pieces.emplace_back( at, std::min( size, text.size() - at ) );
    }
    return pieces;
}

void Korvel( benchmark::State& state, std::string const& text, std::size_t piece ) {
    auto const pieces = Pieces( text, piece );
    auto const* data = reinterpret_cast<std::uint8_t const*>( text.data() );
    for ( auto _ : state ) {
        HTTPRequest request;
        for ( auto const& [at, n] : pieces ) {
            request.Read( Range<std::uint8_t const*>( data + at, data + at + n ) );
        }
        if ( request.m_state != HTTPParser::ReadComplete ) {
            state.SkipWithError( "incomplete" );
            return;
        }
        benchmark::DoNotOptimize( request.m_body.data() );
    }
    state.SetItemsProcessed( state.iterations() );
    state.SetBytesProcessed( state.iterations() * std::int64_t( text.size() ) );
}

// The baseline keeps what the system's parser keeps: target, fields and body as strings.
struct Collected {
    std::string url;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool complete = false;
};

int OnURL( http_parser* parser, char const* at, std::size_t n ) {
    static_cast<Collected*>( parser->data )->url.append( at, n );
    return 0;
}

int OnField( http_parser* parser, char const* at, std::size_t n ) {
    auto& fields = static_cast<Collected*>( parser->data )->fields;
    if ( fields.empty() || !fields.back().second.empty() ) {
        fields.emplace_back();
    }
    fields.back().first.append( at, n );
    return 0;
}

int OnValue( http_parser* parser, char const* at, std::size_t n ) {
    static_cast<Collected*>( parser->data )->fields.back().second.append( at, n );
    return 0;
}

int OnBody( http_parser* parser, char const* at, std::size_t n ) {
    static_cast<Collected*>( parser->data )->body.append( at, n );
    return 0;
}

int OnComplete( http_parser* parser ) {
    static_cast<Collected*>( parser->data )->complete = true;
    return 0;
}

void Baseline( benchmark::State& state, std::string const& text, std::size_t piece ) {
    auto const pieces = Pieces( text, piece );
    http_parser_settings settings;
    http_parser_settings_init( &settings );
    settings.on_url = OnURL;
    settings.on_header_field = OnField;
    settings.on_header_value = OnValue;
    settings.on_body = OnBody;
    settings.on_message_complete = OnComplete;
    for ( auto _ : state ) {
        Collected collected;
        http_parser parser;
        http_parser_init( &parser, HTTP_REQUEST );
        parser.data = &collected;
        for ( auto const& [at, n] : pieces ) {
            http_parser_execute( &parser, &settings, text.data() + at, n );
        }
        if ( !collected.complete ) {
            state.SkipWithError( "incomplete" );
            return;
        }
        benchmark::DoNotOptimize( collected.body.data() );
    }
    state.SetItemsProcessed( state.iterations() );
    state.SetBytesProcessed( state.iterations() * std::int64_t( text.size() ) );
}

std::string const kSoap = SoapPost();
std::string const kChunked = ChunkedPost();
std::string const kHeader4K = HeaderBlock( 4 * 1024 );
std::string const kHeader16K = HeaderBlock( 16 * 1024 );

BENCHMARK_CAPTURE( Korvel, SoapPostWhole, kSoap, kSoap.size() );
BENCHMARK_CAPTURE( Baseline, SoapPostWhole, kSoap, kSoap.size() );
BENCHMARK_CAPTURE( Korvel, SoapPost1460, kSoap, 1460 );
BENCHMARK_CAPTURE( Baseline, SoapPost1460, kSoap, 1460 );
BENCHMARK_CAPTURE( Korvel, Chunked64KWhole, kChunked, kChunked.size() );
BENCHMARK_CAPTURE( Baseline, Chunked64KWhole, kChunked, kChunked.size() );
BENCHMARK_CAPTURE( Korvel, Chunked64K1460, kChunked, 1460 );
BENCHMARK_CAPTURE( Baseline, Chunked64K1460, kChunked, 1460 );
// Linear time: 16 KiB byte by byte costs about four times 4 KiB byte by byte.
BENCHMARK_CAPTURE( Korvel, Header4KByteByByte, kHeader4K, 1 );
BENCHMARK_CAPTURE( Korvel, Header16KByteByByte, kHeader16K, 1 );
BENCHMARK_CAPTURE( Baseline, Header16KByteByByte, kHeader16K, 1 );

}  // namespace
