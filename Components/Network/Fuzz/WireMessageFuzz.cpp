// WireMessageFuzz.cpp - fuzz target of the wire-message reader: the first octet cuts the input
// into pieces of that many bytes, fed one call each, after the protocol identifier.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Network/MessageEndpoint.h"
#include "Network/Tests/NullEndpoint.h"
#include "Network/WireMessages.h"
#include "Protobuf/WireMessage.pb.h"
#include "Runtime/StopInterface.h"

namespace {

// Answers every message, so that the reply path runs too.
class EchoHandler : public WireMessageHandler {
public:
    bool Handle( Owned<WireMessage*> message,
                 WireMessageEndpoint& reply,
                 StopInterface& ) override {
        reply.SendMessage( *message );
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    if ( size == 0 ) {
        return 0;
    }
    std::size_t const piece = data[0] == 0 ? 1 : data[0];
    auto handlers = std::make_shared<WireMessageHandlerTable>();
    for ( int msgCase : { 1, 900, 901 } ) {
        ( *handlers )[msgCase] = std::make_shared<EchoHandler>();
    }
    WireMessageDemultiplexer demultiplexer( handlers );
    NullEndpoint endpoint;
    static std::uint8_t const identifier[2] = { 0xFF, 0xFB };
    if ( demultiplexer.Receive( Range<std::uint8_t const*>( identifier, identifier + 2 ), endpoint,
                                nullptr ) != 0 ) {
        __builtin_trap();
    }
    std::uint8_t const* p = data + 1;
    std::uint8_t const* const end = data + size;
    while ( p != end ) {
        std::uint8_t const* const next = std::size_t( end - p ) < piece ? end : p + piece;
        if ( demultiplexer.Receive( Range<std::uint8_t const*>( p, next ), endpoint, nullptr ) !=
             0 ) {
            break;
        }
        p = next;
    }
    return 0;
}
