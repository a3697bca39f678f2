// EchoServer.h - a datagram echo server over any network back end: its accepting pump, its pump
// factory and the agents' datagram acceptor; every framed datagram goes back as it came.

#pragma once

#include <atomic>
#include <memory>

#include "Network/ConnectionAcceptingPump.h"
#include "Network/DatagramFraming.h"
#include "Network/MessageEndpoint.h"
#include "Network/Network.h"
#include "Network/StreamPumpFactory.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"

namespace EchoTest {

// Sends each datagram back on the connection it came from, framed the same way.
class EchoHandler : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override {
        if ( data.empty() ) {
            return 1;
        }
        // About 64 KiB: one per thread rather than on the stacks of the engine's workers.
        thread_local std::unique_ptr<DatagramToStreamAdapter> adapter;
        if ( !adapter ) {
            adapter.reset( new DatagramToStreamAdapter() );
        }
        NeverStopped never;
        adapter->Send( endpoint, data, stop != nullptr ? *stop : never );
        m_echoed.fetch_add( 1 );
        return 0;
    }

    unsigned EchoedCount() const { return m_echoed.load(); }

private:
    struct NeverStopped : StopInterface {
        bool IsStopped() const override { return false; }
    };

    std::atomic<unsigned> m_echoed{ 0 };
};

// Accepts on one address and hands every connection to the acceptor, which gives it a pump of
// the factory and a datagram reader in front of the echo handler. The server's side of the
// acceptor: no per-address bound, the connection limit of the configuration.
class EchoServer {
public:
    EchoServer( Clock& clock,
                ThreadModel& threadModel,
                Network& network,
                ConnectionAcceptingPump& acceptingPump,
                StreamPumpFactory& pumpFactory,
                unsigned connectionLimit )
        : m_config( clock, network, threadModel, "/nonexistent", SocketAddress() ),
          m_handler( std::make_shared<EchoHandler>() ),
          m_acceptingPump( acceptingPump ),
          m_acceptor( ( m_config.connectionLimit.Set( connectionLimit ), clock ),
                      0x5eed,
                      threadModel,
                      network,
                      m_config,
                      pumpFactory,
                      OptionalRef<ConnectionFactories>(),
                      m_handler,
                      m_stop,
                      false ) {}

    ~EchoServer() { Stop(); }

    EchoServer( EchoServer const& ) = delete;
    EchoServer& operator=( EchoServer const& ) = delete;

    void Start( SocketAddress const& address, unsigned backlog ) {
        m_acceptingPump.Start(
            address,
            [this]( SocketAddress const& from, OwnedStreamSocket socket ) {
                m_accepted.fetch_add( 1 );
                return m_acceptor.Accept( from, std::move( socket ) );
            },
            backlog );
    }

    void Stop() {
        m_acceptingPump.Stop();
        m_acceptor.StopFactory();
    }

    unsigned AcceptedCount() const { return m_accepted.load(); }

    unsigned EchoedCount() const { return m_handler->EchoedCount(); }

private:
    struct NeverStopped : StopInterface {
        bool IsStopped() const override { return false; }
    };

    NetworkConfig m_config;
    NeverStopped m_stop;
    std::shared_ptr<EchoHandler> m_handler;
    ConnectionAcceptingPump& m_acceptingPump;
    DatagramOnStreamAcceptor m_acceptor;
    std::atomic<unsigned> m_accepted{ 0 };
};

}  // namespace EchoTest
