// SOAPRequestParseBenchmark.cpp - a SOAP request body of about 100 KB and of about 10 MB parsed
// into the request tree, its request element and command read, against a bare expat parse of
// the same bytes with namespace processing and no handlers; and the heap the tree holds per
// element.

#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>

#include <cstddef>
#include <memory>
#include <string>

#include "SOAP/Requests/SOAPRequestData.h"

namespace {

// An AddObject-like request of sensors, grown to at least the size; the element count goes to
// elements.
std::string MakeBody( std::size_t size, std::size_t& elements ) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soap:Body>\n"
        "<typens:korvel_soap_request xmlns:typens=\"urn:KorvelSOAP\">\n"
        "<command>AddObject</command><session>1-2-0123456789abcdef</session>\n<object_list>\n";
    elements = 6;
    for ( std::size_t i = 0; body.size() < size; ++i ) {
        std::string const n = std::to_string( i );
        body += "<sensor><id>" + n + "</id><name>Sensor number " + n +
                "</name><description>Reads the value &amp; reports it</description>"
                "<category>Operating System</category><max_age_seconds>600</max_age_seconds>"
                "<queries><query><platform>Linux</platform><script>uname -r | cut -d- -f1"
                "</script><script_type>UnixSh</script_type></query></queries>"
                "<parameters xsi:nil=\"true\"/></sensor>\n";
        elements += 12;
    }
    body += "</object_list>\n<options><row_count>10</row_count></options>\n"
            "</typens:korvel_soap_request>\n</soap:Body></soap:Envelope>\n";
    elements += 2;
    return body;
}

struct ParserFree {
    void operator()( XML_Parser parser ) const { XML_ParserFree( parser ); }
};

void BM_BareExpatParse( benchmark::State& state ) {
    std::size_t elements = 0;
    std::string const body = MakeBody( static_cast<std::size_t>( state.range( 0 ) ), elements );
    for ( auto _ : state ) {
        std::unique_ptr<XML_ParserStruct, ParserFree> parser( XML_ParserCreateNS( nullptr, ':' ) );
        XML_Status const status =
            XML_Parse( parser.get(), body.data(), static_cast<int>( body.size() ), XML_TRUE );
        if ( status != XML_STATUS_OK ) {
            state.SkipWithError( "the body does not parse" );
        }
        benchmark::DoNotOptimize( status );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * body.size() ) );
}

void BM_RequestTree( benchmark::State& state ) {
    std::size_t elements = 0;
    std::string const body = MakeBody( static_cast<std::size_t>( state.range( 0 ) ), elements );
    for ( auto _ : state ) {
        SOAPRequestData data( body );
        if ( ParseXML( data ).first != 1 ) {
            state.SkipWithError( "the body does not parse" );
        }
        benchmark::DoNotOptimize(
            data.GetRequestTag()->GetElementTextUnescaped( "command" ).size() );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * body.size() ) );

    // The heap the finished tree holds, per element.
    std::size_t const before = mallinfo2().uordblks;
    auto data = std::make_unique<SOAPRequestData>( body );
    ParseXML( *data );
    std::size_t const after = mallinfo2().uordblks;
    state.counters["tree_bytes_per_element"] =
        static_cast<double>( after - before ) / static_cast<double>( elements );
    state.counters["elements"] = static_cast<double>( elements );
}

}  // namespace

BENCHMARK( BM_BareExpatParse )->Arg( 100 * 1024 )->Arg( 10 * 1024 * 1024 )->Unit(
    benchmark::kMicrosecond );
BENCHMARK( BM_RequestTree )->Arg( 100 * 1024 )->Arg( 10 * 1024 * 1024 )->Unit(
    benchmark::kMicrosecond );
