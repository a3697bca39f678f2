// ClientSOAPHandlerFuzz.cpp - HTTP requests to the local API endpoint in pieces of any size: each
// connection gets at most one answer, the 42-byte refusal or a complete 200 answer, and the
// handler is ready for the next connection once the connection ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Client/SOAP/ClientSOAPHandler.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/StreamMessageEndpoint.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

// Keeps what the handler sends.
class CapturingEndpoint : public EmptyMessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> data ) override {
        sent.append( data.begin(), data.end() );
    }

    std::string sent;
};

// A server that never listens, with a small body limit so that large declared lengths are
// reachable.
struct Endpoint {
    Endpoint() {
        InitializeCryptosystemNoFIPS();
        ClientSOAPServerSettings settings;
        settings.useSession = false;
        settings.downloadFolder = "/nonexistent";
        settings.maxBodyBytes = 4096;
        server = new ClientSOAPServer( threads, clock, Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 9 ),
                                       accepting, pumps, std::move( settings ) );
    }

    Posix::ThreadModel threads;
    CStandardClock clock;
    Posix::Network network{ threads, clock };
    Posix::ConnectionAcceptingPump accepting{ network, threads, clock, nullptr };
    Posix::StreamPumpFactory pumps{ network, threads };
    ClientSOAPServer* server = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    static Endpoint* endpoint = new Endpoint();
    if ( size == 0 ) {
        return 0;
    }
    ClientSOAPHandler handler( endpoint->threads, *endpoint->server );
    CapturingEndpoint out;
    std::size_t const piece = data[0] % 64 + 1;
    bool finished = false;
    for ( std::size_t at = 1; at < size && !finished; at += piece ) {
        std::size_t const end = at + piece < size ? at + piece : size;
        finished = handler.HandleRequest( Range<std::uint8_t const*>( data + at, data + end ), out,
                                          nullptr );
    }
    if ( !finished ) {
        if ( !out.sent.empty() || !handler.HandleRequest( Range<std::uint8_t const*>(), out,
                                                           nullptr ) ) {
            std::abort();
        }
    }
    std::string const refusal = ClientSOAPHandler::REFUSAL;
    if ( !out.sent.empty() && out.sent != refusal &&
         out.sent.compare( 0, 16, "HTTP/1.0 200 OK\n" ) != 0 ) {
        std::abort();
    }
    if ( !handler.IsReady() ) {
        std::abort();
    }
    return 0;
}
