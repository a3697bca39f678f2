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
// Each node prints "HOP seq=<s> ttl=<t> node=<port>" when a keep-alive reaches it, hands it with
// ttl - 1 to its topology for the forward peer and reports it to the server when the ttl runs
// out or it has no forward peer. The server prints "REPORT seq=<s> ttl=<t> from=<port>
// sent=<time>".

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

#include "Client/NodeOutput.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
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
#include "Topology/Topology.h"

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

// Hands a keep-alive on with one hop less, or reports it to the server when its ttl has run out
// or this node has no forward peer.
void Pass( NodeOutput& output,
           Topology& topology,
           ClientAddress const& self,
           KeepAliveMessage message ) {
    bool const last =
        message.ttl <= 1 || topology.GetCurrentPeerAddress( false ) == ClientAddress();
    if ( !last ) {
        message.ttl -= 1;
        bool dropped = false;
        output.SendControlToPeerOnly( message, dropped, false );
        if ( !dropped ) {
            return;
        }
        message.ttl += 1;
    }
    // The server shows who reported.
    message.address = self;
    output.SendReport( message );
}

// Prints what the send queue could not deliver, for the ring test.
class Trace : public NodeOutputListener {
public:
    void Sent( Road road, std::string const& typeName ) override {
        if ( std::getenv( "RING_TRACE" ) != nullptr ) {
            Print( std::string( road == Road::Report ? "SENDREPORT " : "SENDPEER " ) + typeName );
        }
    }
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
    // No pacing: the ring measures its own speed.
    config.SetMessagesPerSecond( 0 );
    config.CheckAndSetSourceAddress( Node( options.port ) );
    config.ResetAddresses();
    for ( unsigned port : options.ring ) {
        config.AddAddressPair( { Node( port ), 0 }, 0 );
    }
    config.EndAddingAddresses();

    ConnectionFactories factories( process.network, process.clock, process.threadModel,
                                   process.stop );
    Topology topology( process.threadModel, process.clock, process.network, config, process.stop,
                       factories );
    NodeOutput output( topology );
    Trace trace;
    output.SetListener( &trace );

    DatagramOnStreamAcceptor acceptor(
        process.clock, options.port, process.threadModel, process.network, config, process.pumps,
        OptionalRef<ConnectionFactories>( factories ), process.demultiplexer, process.stop, true );
    process.demultiplexer->SetForwarder( [&]( MessageLabel const& label,
                                              Range<std::uint8_t const*> datagram,
                                              MessageEndpoint& endpoint ) {
        return acceptor.ForwardHandler( label, datagram, endpoint );
    } );
    process.demultiplexer->SetReflectionHandler( &topology.GetManager() );
    process.demultiplexer->InstallHandler<HypothesisProtocol_1, KeepAliveMessage>(
        HypothesisProtocol_1(), IntendedForClientControl(),
        [&]( KeepAliveMessage const& message, MessageEndpoint&, StopInterface* ) {
            std::ostringstream line;
            line.precision( 17 );
            line << "HOP seq=" << message.hopsFromLeader << " ttl=" << message.ttl
                 << " node=" << options.port << " at=" << WallSeconds();
            Print( line.str() );
            Pass( output, topology, Node( options.port ), message );
        } );
    Posix::ConnectionAcceptingPump accepting( process.network, process.threadModel, process.clock,
                                              [&] { return acceptor.LimitConnections(); } );
    Listen( process, acceptor, accepting, options.port );
    topology.Start();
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
        Pass( output, topology, Node( options.port ), message );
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
    InitializeCryptosystemNoFIPS();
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
