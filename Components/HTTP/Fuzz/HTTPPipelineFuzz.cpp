// HTTPPipelineFuzz.cpp - a stream of pipelined requests read whole and in pieces of varying sizes:
// the same requests come out in the same order, with the same refusal and the same unfinished
// request.

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzReplay/FuzzCheck.h"
#include "HTTP/Fuzz/HTTPRefusal.h"
#include "HTTP/HTTPRequest.h"

namespace {

struct Reading {
    std::vector<std::string> requests;
    bool refused = false;
    std::string unfinished;
};

std::string Describe( HTTPRequest const& request ) {
    return std::to_string( request.m_state ) + "|" + std::to_string( request.m_method ) + "|" +
           request.m_url + "|" + GetHeaderString( request.m_headers ) + "|" + request.m_body + "|" +
           std::to_string( request.GetSize() );
}

// Piece sizes are used in turn; none means the whole stream at once.
Reading Read( std::string const& stream,
              std::vector<std::size_t> const& pieces,
              std::uint64_t maxBody ) {
    HTTPRequest current;
    current.SetMaxBodySize( maxBody );
    std::vector<HTTPRequest> complete;
    Reading reading;
    reading.refused = Refuses( [&] {
        std::size_t next = 0;
        for ( std::size_t at = 0; at < stream.size(); ) {
            std::size_t const n = pieces.empty() ? stream.size() : pieces[next++ % pieces.size()];
            std::string const part = stream.substr( at, n );
            ReadPipelinedRequests( current, AsOctets( part ), complete );
            at += part.size();
        }
    } );
    for ( HTTPRequest const& request : complete ) {
        FUZZ_CHECK( request.m_state == HTTPParser::ReadComplete );
        FUZZ_CHECK( request.m_body.size() <= maxBody );
        reading.requests.push_back( Describe( request ) );
    }
    if ( !reading.refused ) {
        FUZZ_CHECK( current.m_state != HTTPParser::ReadComplete );
        reading.unfinished = Describe( current );
    }
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput in( data, size );
    std::uint64_t const maxBody = 1 + in.Byte() * 16;
    std::vector<std::size_t> pieces( 1 + in.Choice( 8 ) );
    for ( std::size_t& piece : pieces ) {
        piece = 1 + in.Byte();
    }
    std::string const stream = in.Rest();
    Reading const whole = Read( stream, {}, maxBody );
    Reading const split = Read( stream, pieces, maxBody );
    FUZZ_CHECK( whole.refused == split.refused );
    FUZZ_CHECK( whole.requests == split.requests );
    FUZZ_CHECK( whole.unfinished == split.unfinished );
    return 0;
}
