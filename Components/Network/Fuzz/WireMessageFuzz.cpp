// WireMessageFuzz.cpp - fuzz target of the wire-message reader. After the protocol identifier,
// the first octet cuts the rest of the input into pieces of that many bytes (0: one byte each).
// The messages handled, the replies and the outcome must not depend on the cut, and the replies
// (every message echoed) must read back as the same messages.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Network/MessageEndpoint.h"
#include "Network/Tests/NullEndpoint.h"
#include "Network/WireMessages.h"
#include "Protobuf/WireMessage.pb.h"
#include "Runtime/StopInterface.h"

namespace {

std::string Canonical( WireMessage const& message ) {
    std::string text;
    {
        google::protobuf::io::StringOutputStream output( &text );
        google::protobuf::io::CodedOutputStream coded( &output );
        coded.SetSerializationDeterministic( true );
        message.SerializeToCodedStream( &coded );
    }
    return text;
}

// Keeps every message it handles and answers it, so that the reply path runs too.
class EchoHandler : public WireMessageHandler {
public:
    explicit EchoHandler( std::vector<std::string>& handled ) : m_handled( handled ) {}

    bool Handle( Owned<WireMessage*> message,
                 WireMessageEndpoint& reply,
                 StopInterface& ) override {
        m_handled.push_back( Canonical( *message ) );
        reply.SendMessage( *message );
        return false;
    }

private:
    std::vector<std::string>& m_handled;
};

struct Outcome {
    std::vector<std::string> handled;
    std::vector<std::uint8_t> replies;
    bool ended = false;
};

void Require( bool condition ) {
    if ( !condition ) {
        __builtin_trap();
    }
}

Outcome Read( std::uint8_t const* p, std::uint8_t const* end, std::size_t piece ) {
    Outcome outcome;
    auto handlers = std::make_shared<WireMessageHandlerTable>();
    for ( int msgCase : { 1, 900, 901 } ) {
        ( *handlers )[msgCase] = std::make_shared<EchoHandler>( outcome.handled );
    }
    WireMessageDemultiplexer demultiplexer( handlers );
    CollectingEndpoint endpoint;
    while ( p != end ) {
        std::uint8_t const* const next = std::size_t( end - p ) < piece ? end : p + piece;
        if ( demultiplexer.Receive( Range<std::uint8_t const*>( p, next ), endpoint, nullptr ) !=
             0 ) {
            outcome.ended = true;
            break;
        }
        p = next;
    }
    outcome.replies = std::move( endpoint.bytes );
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    if ( size == 0 ) {
        return 0;
    }
    std::size_t const piece = data[0] == 0 ? 1 : data[0];
    std::vector<std::uint8_t> input = { 0xFF, 0xFB };
    input.insert( input.end(), data + 1, data + size );
    std::uint8_t const* const begin = input.data();
    std::uint8_t const* const end = begin + input.size();

    Outcome const whole = Read( begin, end, input.size() );
    Outcome const cut = Read( begin, end, piece );
    Require( whole.handled == cut.handled );
    Require( whole.replies == cut.replies );
    Require( whole.ended == cut.ended );

    // The replies start with the identifier and carry every handled message framed again.
    if ( !whole.handled.empty() ) {
        std::uint8_t const* const replies = whole.replies.data();
        Outcome const back = Read( replies, replies + whole.replies.size(), piece );
        Require( !back.ended );
        Require( back.handled == whole.handled );
    }
    return 0;
}
