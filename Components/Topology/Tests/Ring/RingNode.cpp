// RingNode.cpp - one node of a ring on the loopback address, or the fake server the ring reports
// to, run from its command line; the ring test and the ring benchmark start many of them.
//
//   RingNode server <port>
//   RingNode node <port> <server port> <ring ports, comma separated> [options]
//     --originate <seconds>  this node sends a keep-alive with ttl (ring size - 1) every period
//     --count <n>            ... that many times (default: forever)
//     --ttl <n>              ... with this ttl instead
//     --extra <n>            stand-by connections per direction (default 1)
//
// Each node prints "HOP seq=<s> ttl=<t> node=<port>" when a keep-alive reaches it, forwards it
// with ttl - 1 to its forward peer and reports it to the server when the ttl runs out or it has
// no forward peer. The server prints "REPORT seq=<s> ttl=<t> from=<port> sent=<time>".

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/MessageIntents.h"
#include "Messages/RingMessages.h"
#include "Network/ConnectionFactory.h"
#include "Network/DatagramFraming.h"
#include "Network/MessageEndpoint.h"
#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/MessageSender.h"
#include "Topology/NetworkConfig.h"
#include "Topology/TopologyManager.h"

namespace {

SocketAddress Loopback( unsigned port ) {
    return Posix::MakeIP4SocketAddress( 127, 0, 0, 1, static_cast<unsigned short>( port ) );
}

ClientAddress Node( unsigned port ) {
    return ClientAddress( Loopback( port ), Loopback( port ) );
}

double WallSeconds() {
    return std::chrono::duration<double>( std::chrono::system_clock::now().time_since_epoch() )
        .count();
}

void Print( std::string const& line ) {
    std::cout << line << std::endl;
}

// The parts every process of the ring has: threads, clock, network, pumps, a stop flag.
struct Process {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network{ threadModel, clock };
    ManualStopInterface stop;
    Posix::StreamPumpFactory pumps{ network, threadModel };
    std::shared_ptr<MessageDemultiplexer> demultiplexer = std::make_shared<MessageDemultiplexer>();
};

[[noreturn]] void WaitForever() {
    for ( ;; ) {
        pause();
    }
}

void Listen( Process& process,
             DatagramOnStreamAcceptor& acceptor,
             Posix::ConnectionAcceptingPump& accepting,
             unsigned port ) {
    accepting.Start(
        Loopback( port ),
        [&acceptor]( SocketAddress const& from, OwnedStreamSocket socket ) {
            return acceptor.Accept( from, std::move( socket ) );
        },
        1024 );
    (void)process;
}

int RunServer( unsigned port ) {
    Process process;
    NetworkConfig config( process.clock, process.network, process.threadModel, "/nonexistent",
                          Loopback( port ) );
    process.demultiplexer->InstallHandler<HypothesisProtocol_1, KeepAliveMessage>(
        HypothesisProtocol_1(), IntendedForHypothesisReporting(),
        [&]( KeepAliveMessage const& message, MessageEndpoint&, StopInterface* ) {
            std::ostringstream line;
            line.precision( 17 );
            line << "REPORT seq=" << message.hopsFromLeader << " ttl=" << message.ttl
                 << " from=" << ntohs( GetAddressPort( message.address.Address() ) )
                 << " sent=" << message.initialTTL / 1000.0 << " at=" << WallSeconds();
            Print( line.str() );
        } );
    DatagramOnStreamAcceptor acceptor( process.clock, 1, process.threadModel, process.network,
                                       config, process.pumps, OptionalRef<ConnectionFactories>(),
                                       process.demultiplexer, process.stop, false );
    Posix::ConnectionAcceptingPump accepting( process.network, process.threadModel, process.clock,
                                              [&] { return acceptor.LimitConnections(); } );
    Listen( process, acceptor, accepting, port );
    Print( "READY server " + std::to_string( port ) );
    WaitForever();
}

struct NodeOptions {
    unsigned port = 0;
    unsigned serverPort = 0;
    std::vector<unsigned> ring;
    double originateEvery = 0;
    unsigned count = 0;
    unsigned ttl = 0;
    unsigned extra = 1;
};

// Hands keep-alives on: to the current forward connection with an acknowledgement, to the next
// connection when one fails, and to the server when none is left or the ttl has run out.
class Relay {
public:
    Relay( Process& process,
           NetworkConfig& config,
           ConnectionFactories& factories,
           TopologyManager& manager,
           unsigned serverPort )
        : m_process( process ),
          m_config( config ),
          m_factories( factories ),
          m_manager( manager ),
          m_serverPort( serverPort ) {}

    void Pass( KeepAliveMessage message ) {
        if ( message.ttl > 1 ) {
            message.ttl -= 1;
            for ( int attempt = 0; attempt < 8; ++attempt ) {
                TopologyManager::PeerConnection* const connection =
                    m_manager.AcquireCurrentConnection( false );
                if ( connection == nullptr ) {
                    break;
                }
                bool failed = false;
                try {
                    SendWithAck(
                        *connection->endpoint, *connection->ackReceiver, IntendedForClientControl(),
                        message,
                        TimeDifference( m_config.GetPeerAckTimeoutInMilliseconds() * 0.001 ) );
                } catch ( ... ) {
                    failed = true;
                    Print( "SENDFAIL to=" +
                           std::to_string( GetAddressPort( connection->address.Address() ) ) + " " +
                           WhatOfCaughtException() );
                }
                m_manager.ReleaseConnection( connection, failed );
                if ( std::getenv( "RING_TRACE" ) ) {
                    Print(
                        "SENT seq=" + std::to_string( message.hopsFromLeader ) + " to=" +
                        std::to_string( ntohs( GetAddressPort( connection->address.Address() ) ) ) +
                        " failed=" + std::to_string( failed ) );
                }
                if ( !failed ) {
                    return;
                }
            }
            message.ttl += 1;
        }
        Report( message );
    }

private:
    template <typename T>
    void SendWithAck( MessageEndpoint& endpoint,
                      DatagramAckReceiver& receiver,
                      MessageIntent const& intent,
                      T const& message,
                      TimeDifference timeout ) {
        MessageSender sender( m_config, m_process.stop );
        std::vector<std::uint8_t> buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
        SplitRange<std::uint8_t*> const built = sender.BuildPayload(
            endpoint, intent, message, SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) );
        if ( built.Fore().empty() ) {
            // The label could not be written: the connection's endpoint has gone.
            throw StreamDatagramNotAcked();
        }
        sender.SendWithAck( receiver, timeout, Range<std::uint8_t const*>( built.Fore() ),
                            endpoint );
    }

    void Report( KeepAliveMessage message ) {
        message.address = m_config.GetSourceAddress();
        try {
            auto receiver =
                std::make_shared<DatagramAckReceiver>( m_process.clock, m_process.threadModel );
            Owned<ConnectionFactory::Connection*, DisposeByDeleting> connection =
                m_factories.Server().Connect( Loopback( m_serverPort ), receiver,
                                              m_config.GetReportConnectTimeout(),
                                              TimeDifference( 60 ) );
            SendWithAck( connection->GetEndpoint(), *receiver, IntendedForHypothesisReporting(),
                         message, TimeDifference( 5 ) );
        } catch ( ... ) {
            Print( "REPORTFAIL " + WhatOfCaughtException() );
        }
    }

    Process& m_process;
    NetworkConfig& m_config;
    ConnectionFactories& m_factories;
    TopologyManager& m_manager;
    unsigned m_serverPort;
};

int RunNode( NodeOptions const& options ) {
    Process process;
    NetworkConfig config( process.clock, process.network, process.threadModel, "/nonexistent",
                          Loopback( options.serverPort ) );
    config.SetExtraConnectionLimit( options.extra );
    config.SetConnectingThreadInterval( TimeDifference( 1 ) );
    config.SetClosingThreadInterval( TimeDifference( 1 ) );
    config.SetPeerAckTimeoutInMilliseconds( 2000 );
    // Nodes start one after another: a peer not yet listening is tried again soon.
    config.SetPeerConnectRetryInterval( TimeDifference( 1 ) );
    config.CheckAndSetSourceAddress( Node( options.port ) );
    config.ResetAddresses();
    for ( unsigned port : options.ring ) {
        config.AddAddressPair( { Node( port ), 0 }, 0 );
    }
    config.EndAddingAddresses();

    ConnectionFactories factories( process.network, process.clock, process.threadModel,
                                   process.stop );
    TopologyManager manager( process.threadModel, process.clock, "/nonexistent", process.stop,
                             process.network, config, factories, nullptr, options.port );
    Relay relay( process, config, factories, manager, options.serverPort );

    DatagramOnStreamAcceptor acceptor(
        process.clock, options.port, process.threadModel, process.network, config, process.pumps,
        OptionalRef<ConnectionFactories>( factories ), process.demultiplexer, process.stop, true );
    process.demultiplexer->SetForwarder( [&]( MessageLabel const& label,
                                              Range<std::uint8_t const*> datagram,
                                              MessageEndpoint& endpoint ) {
        return acceptor.ForwardHandler( label, datagram, endpoint );
    } );
    process.demultiplexer->SetReflectionHandler( &manager );
    process.demultiplexer->InstallHandler<HypothesisProtocol_1, KeepAliveMessage>(
        HypothesisProtocol_1(), IntendedForClientControl(),
        [&]( KeepAliveMessage const& message, MessageEndpoint&, StopInterface* ) {
            std::ostringstream line;
            line.precision( 17 );
            line << "HOP seq=" << message.hopsFromLeader << " ttl=" << message.ttl
                 << " node=" << options.port << " at=" << WallSeconds();
            Print( line.str() );
            // The sending thread hands it on, so the connection's reader is free at once.
            manager.SendingSchedule().Push(
                [&relay, message]( WorkEvent const& event ) {
                    if ( !event.flushing ) {
                        relay.Pass( message );
                    }
                    return WorkReply();
                },
                0 );
        } );
    Posix::ConnectionAcceptingPump accepting( process.network, process.threadModel, process.clock,
                                              [&] { return acceptor.LimitConnections(); } );
    Listen( process, acceptor, accepting, options.port );
    manager.Start();
    {
        std::string line = "READY node " + std::to_string( options.port ) + " next=";
        for ( ClientAddress const& next : config.GetPeerAddressList( false, 2 ) ) {
            line += std::to_string( ntohs( GetAddressPort( next.Address() ) ) ) + ",";
        }
        Print( line );
    }

    if ( options.originateEvery <= 0 ) {
        WaitForever();
    }
    unsigned const ttl =
        options.ttl != 0 ? options.ttl : static_cast<unsigned>( options.ring.size() - 1 );
    for ( unsigned sequence = 1; options.count == 0 || sequence <= options.count; ++sequence ) {
        std::this_thread::sleep_for( std::chrono::duration<double>( options.originateEvery ) );
        KeepAliveMessage message;
        // One more than the hops wanted: this node's send takes one off.
        message.ttl = ttl + 1;
        message.hopsFromLeader = sequence;
        // Milliseconds of the day, to time the trip at the server.
        message.initialTTL = static_cast<unsigned>( std::fmod( WallSeconds(), 86400.0 ) * 1000.0 );
        message.address = Node( options.port );
        std::ostringstream line;
        line.precision( 17 );
        line << "ORIGINATE seq=" << sequence << " ttl=" << ttl << " at=" << WallSeconds();
        Print( line.str() );
        manager.SendingSchedule().Push(
            [&relay, message]( WorkEvent const& event ) {
                if ( !event.flushing ) {
                    relay.Pass( message );
                }
                return WorkReply();
            },
            0 );
    }
    WaitForever();
}

std::vector<unsigned> Ports( std::string const& text ) {
    std::vector<unsigned> ports;
    std::stringstream in( text );
    std::string item;
    while ( std::getline( in, item, ',' ) ) {
        ports.push_back( static_cast<unsigned>( std::stoul( item ) ) );
    }
    return ports;
}

}  // namespace

int main( int argc, char** argv ) {
    Posix::InstallEmptySignalAction( SIGUSR1 );
    signal( SIGPIPE, SIG_IGN );
    std::vector<std::string> const args( argv + 1, argv + argc );
    if ( char const* level = std::getenv( "RING_LOG_LEVEL" ) ) {
        SetDynamicLogThreshold( static_cast<unsigned>( std::atoi( level ) ) );
    }
    try {
        if ( args.size() == 2 && args[0] == "server" ) {
            return RunServer( static_cast<unsigned>( std::stoul( args[1] ) ) );
        }
        if ( args.size() >= 4 && args[0] == "node" ) {
            NodeOptions options;
            options.port = static_cast<unsigned>( std::stoul( args[1] ) );
            options.serverPort = static_cast<unsigned>( std::stoul( args[2] ) );
            options.ring = Ports( args[3] );
            for ( std::size_t i = 4; i + 1 < args.size(); i += 2 ) {
                if ( args[i] == "--originate" ) {
                    options.originateEvery = std::stod( args[i + 1] );
                } else if ( args[i] == "--count" ) {
                    options.count = static_cast<unsigned>( std::stoul( args[i + 1] ) );
                } else if ( args[i] == "--ttl" ) {
                    options.ttl = static_cast<unsigned>( std::stoul( args[i + 1] ) );
                } else if ( args[i] == "--extra" ) {
                    options.extra = static_cast<unsigned>( std::stoul( args[i + 1] ) );
                }
            }
            return RunNode( options );
        }
    } catch ( std::exception const& e ) {
        std::cerr << "RingNode: " << e.what() << std::endl;
        return 2;
    }
    std::cerr << "usage: RingNode server <port> | node <port> <server port> <ring ports> "
                 "[--originate s] [--count n] [--ttl n] [--extra n]"
              << std::endl;
    return 1;
}
