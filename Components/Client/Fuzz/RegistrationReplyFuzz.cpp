// RegistrationReplyFuzz.cpp - a registration reply as the agent reads it off the connection:
// framed datagrams through the registration demultiplexers to the reply handlers. Any bytes are
// either handled or refused with an exception; nothing crashes or grows without bound.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Client/NetworkConfigHandlers.h"
#include "Messages/AuthenticatedMessageDemultiplexer.h"
#include "Network/ConnectionFactory.h"
#include "Network/DatagramFraming.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopInterface.h"
#include "Topology/ControlSending.h"
#include "Topology/NetworkConfig.h"

namespace {

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

class DroppingDoor : public ControlMessageDoor {
public:
    void DoSendControl( Range<std::uint8_t const*>, bool, bool* dropped, bool ) override {
        if ( dropped != nullptr ) {
            *dropped = true;
        }
    }
};

class NoEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> ) override {}

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }
};

struct Objects {
    Posix::ThreadModel threads;
    CStandardClock clock;
    Posix::Network network{ threads, clock };
    NeverStopped stop;
    ConnectionFactory connections{ network, clock, threads, stop };
    NetworkConfig config{ clock, network, threads, "/tmp",
                          Posix::MakeIP4SocketAddress( 0x7F000001, 17472 ) };
    DroppingDoor door;
    NoEndpoint endpoint;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    static Objects* objects = new Objects;
    ValueSystem live;
    NetworkConfigHandlers handlers( objects->clock, objects->threads, objects->config,
                                    objects->connections, live, objects->door, nullptr,
                                    objects->stop );
    MessageDemultiplexer plain;
    AuthenticatedMessageDemultiplexer authenticated( nullptr );
    InstallRegistrationMessageHandlers( plain, authenticated, handlers );
    StreamToDatagramAdapter adapter(
        objects->clock, objects->threads,
        std::shared_ptr<StreamPump::Stream>( std::shared_ptr<void>(), &plain ), nullptr );
    objects->config.ResetAddresses();
    try {
        adapter.Receive( Range<std::uint8_t const*>( data, data + size ), objects->endpoint,
                         nullptr );
    } catch ( ... ) {
        // A reply that does not decode ends the connection; the exchange then times out.
    }
    return 0;
}
