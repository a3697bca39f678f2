// ReflectorTestSupport.h - a message reflector on simulated time over an in-memory network
// configuration, and the sending side of an agent's connection that records what it is sent.

#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Network/MessageEndpoint.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Core/MessageReflector.h"
#include "Server/Tests/FramedDatagrams.h"
#include "Topology/NetworkConfig.h"

// The sending side of one agent's connection: keeps the bytes written to it (or only counts
// them), fails on demand, counts shutdowns.
class ReflectedAgentEndpoint : public MessageEndpoint,
                          public std::enable_shared_from_this<ReflectedAgentEndpoint> {
public:
    explicit ReflectedAgentEndpoint( SocketAddress const& address, bool keep = true )
        : MessageEndpoint( ClientAddress( address, address ), ClientAddress() ), m_keep( keep ) {}

    void Send( Range<std::uint8_t const*> data ) override {
        if ( failing ) {
            throw std::runtime_error( "connection reset" );
        }
        sent += data.size();
        if ( m_keep ) {
            bytes.insert( bytes.end(), data.begin(), data.end() );
        }
    }

    void Shutdown() override { ++shutdowns; }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return shared_from_this(); }

    // The payloads of the frames kept so far.
    std::vector<std::vector<std::uint8_t>> Datagrams() const { return FramedDatagrams( bytes ); }

    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
    bool failing = false;
    std::atomic<unsigned> shutdowns{ 0 };

private:
    bool m_keep;
};

// A reflector over the source of server hash messages given, with its clock at 0 and a
// reflection shutdown period of an hour.
template <typename Source>
struct ReflectorParts {
    ReflectorParts() {
        config.SetReflectionShutdownPeriod( TimeDifference( 3600 ) );
        config.SetMaxBytesPerSend( 65536 );
    }

    // One keep-alive pass with TTL 100 and server hash messages at least 10 s apart.
    void KeepAlivePass( double interval, unsigned hopsPerReport, unsigned serverHashesPerPass ) {
        reflector.SendKeepAlives( 100, hopsPerReport, TimeDifference( interval ),
                                  TimeDifference( 1 ), TimeDifference( 1 ), TimeDifference( 10 ),
                                  serverHashesPerPass, stop );
    }

    SimulatedClock clock;
    Posix::ThreadModel threads;
    CStandardClock realClock;
    Posix::Network network{ threads, realClock };
    NetworkConfig config{ realClock, network, threads, "/nonexistent",
                          Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ) };
    ManualStopInterface stop;
    Source serverHash;
    MessageReflector reflector{ clock, threads, network, config, serverHash, stop };
};
