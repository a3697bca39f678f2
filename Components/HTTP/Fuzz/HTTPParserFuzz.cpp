// HTTPParserFuzz.cpp - the parser fed one input whole and in pieces: both readings agree, and a
// refusal is one of its own.

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzReplay/FuzzCheck.h"
#include "HTTP/Fuzz/HTTPRefusal.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"

namespace {

struct Outcome {
    bool refused = false;
    std::string text;
};

Outcome Parse( std::string const& input, std::size_t piece, std::uint64_t maxBody ) {
    HTTPRequest request;
    request.SetMaxBodySize( maxBody );
    Outcome outcome;
    std::size_t consumed = 0;
    outcome.refused = Refuses( [&] {
        for ( std::size_t at = 0; at < input.size() && request.m_state != HTTPParser::ReadComplete;
              at += piece ) {
            std::string const part = input.substr( at, piece );
            request.Read( AsOctets( part ) );
            consumed = at + request.GetConsumedCount();
        }
        request.ReadEndOfInput();
    } );
    FUZZ_CHECK( request.m_heldBytes.size() <= HTTPParser::kMaxHeaderBlockSize + 5 );
    FUZZ_CHECK( request.m_body.size() + request.m_bodyBytes.size() <= maxBody );
    if ( !outcome.refused ) {
        outcome.text = std::to_string( request.m_state ) + "|" +
                       std::to_string( request.m_method ) + "|" + request.m_url + "|" +
                       std::to_string( request.m_statusCode ) + "|" +
                       GetHeaderString( request.m_headers ) + "|" + request.m_body;
        if ( request.m_state == HTTPParser::ReadComplete ) {
            outcome.text += "|" + std::to_string( consumed );
            // The route key is the first of the decoded path segments.
            std::vector<std::string> const parts = request.GetURLParts();
            FUZZ_CHECK( request.GetTopLevelPath() == ( parts.empty() ? "" : parts.front() ) );
        }
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput in( data, size );
    std::size_t const piece = 1 + in.Choice( 64 );
    std::uint64_t const maxBody = 1 + in.Byte() * 16;
    std::string const input = in.Rest();
    Outcome const whole = Parse( input, input.size() + 1, maxBody );
    Outcome const pieces = Parse( input, piece, maxBody );
    FUZZ_CHECK( whole.refused == pieces.refused );
    FUZZ_CHECK( whole.text == pieces.text );
    return 0;
}
