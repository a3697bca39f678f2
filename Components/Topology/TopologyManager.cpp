// TopologyManager.cpp - an agent's connections to its neighbours in the ring.

#include "Topology/TopologyManager.h"

#include <algorithm>
#include <sstream>

#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"
#include "Network/DatagramFraming.h"
#include "Network/MessageEndpoint.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "Topology/DatagramOnStreamAcceptor.h"
#include "Topology/NetworkConfig.h"

namespace {

// The reflection flag's word: bit 0 no forward connection, bit 1 no back connection.
constexpr unsigned kReflectionFlagWord = 29;

std::string PointerText( void const* pointer ) {
    std::ostringstream text;
    text << pointer;
    return text.str();
}

void SetBit( unsigned bit, bool set ) {
    std::atomic<std::uint32_t>& word = TheActivityCounters()[kReflectionFlagWord];
    if ( set ) {
        word.fetch_or( 1u << bit );
    } else {
        word.fetch_and( ~( 1u << bit ) );
    }
}

}  // namespace

TopologyManager::PeerConnection::~PeerConnection() {
    connection.Reset();
    ackReceiver.reset();
    endpoint.reset();
}

TopologyManager::TopologyManager( ThreadModel& threadModel,
                                  Clock& clock,
                                  std::string const& workingFolder,
                                  StopInterface& stop,
                                  Network& /*network*/,
                                  NetworkConfig& config,
                                  ConnectionFactories& factories,
                                  IdleWork closeIdleReportConnection,
                                  unsigned seed )
    : m_threadModel( threadModel ),
      m_clock( clock ),
      m_stop( stop ),
      m_config( config ),
      m_factories( factories ),
      m_closeIdleReportConnection( std::move( closeIdleReportConnection ) ),
      m_sending( clock, threadModel ),
      m_connecting( clock, threadModel ),
      m_closing( clock, threadModel ),
      m_workingFolder( workingFolder ),
      m_connectionMutex( threadModel.NewMutex( false ) ) {
    m_random.Reset( seed );
}

TopologyManager::~TopologyManager() {
    // Threads first: no work item may run while the lists go.
    m_sending.Stop();
    m_connecting.Stop();
    m_closing.Stop();
    for ( PeerConnection* connection : m_back ) {
        delete connection;
    }
    for ( PeerConnection* connection : m_forward ) {
        delete connection;
    }
    for ( PeerConnection* connection : m_closingSet ) {
        delete connection;
    }
}

// ---- Life ----

void TopologyManager::Start() {
    struct Named {
        TopologyThread& thread;
        char const* name;
    };

    for ( Named const& named : { Named{ m_sending, "Sending" }, Named{ m_connecting, "Connecting" },
                                 Named{ m_closing, "Closing" } } ) {
        if ( named.thread.IsStopped() ) {
            named.thread.Start();
        } else {
            KORVEL_LOG( 40, named.name << " Thread is Already started... not starting it again." );
        }
    }
    m_connecting.Schedule().Push( [this]( WorkEvent const& e ) { return DoConnecting( e ); }, 0 );
    m_closing.Schedule().Push( [this]( WorkEvent const& e ) { return DoClosing( e ); }, 0 );
}

void TopologyManager::Stop() {
    m_sending.Stop();
    m_connecting.Stop();
    {
        MutexLock const lock = LockMutex( *m_connectionMutex );
        for ( std::vector<PeerConnection*>* list : { &m_back, &m_forward } ) {
            m_closingSet.insert( list->begin(), list->end() );
            list->clear();
            Publish( *list, list == &m_back );
        }
        KORVEL_LOG( 40, "Stopping TopologyManager with " << m_closingSet.size()
                                                         << " connections to dispose" );
    }
    m_closing.Schedule().Push( [this]( WorkEvent const& e ) { return DoClosing( e ); }, 0 );
    for ( int i = 0; i < 20; ++i ) {
        {
            MutexLock const lock = LockMutex( *m_connectionMutex );
            if ( m_closingSet.empty() ) {
                break;
            }
        }
        m_clock.SleepFor( TimeDifference( 0.05 ) );
    }
    m_closing.Stop();
}

bool TopologyManager::IsStopped() const {
    return m_sending.IsStopped() || m_connecting.IsStopped() || m_closing.IsStopped();
}

ClientAddress TopologyManager::GetCurrentPeerAddress( bool back ) {
    MutexLock const lock = LockMutex( *m_connectionMutex );
    std::vector<PeerConnection*> const& list = List( back );
    return list.empty() ? ClientAddress() : list.front()->address;
}

bool TopologyManager::RequireDestinationToMatchSendAddress() {
    return !m_config.allowPeerToHaveDifferentPublicAddressFlag.Get();
}

// ---- Selection ----

void TopologyManager::Publish( std::vector<PeerConnection*> const& list, bool back ) {
    m_config.SetPeerAddress( back ? kCurrentBackPeerSlot : kCurrentForwardPeerSlot,
                             list.empty() ? ClientAddress() : list.front()->address );
}

void TopologyManager::SelectFirst( std::vector<PeerConnection*>& list, bool back ) {
    if ( !list.empty() ) {
        std::size_t selected = 0;
        for ( std::size_t i = 1; i < list.size(); ++i ) {
            bool const better = back ? list[selected]->address < list[i]->address
                                     : list[i]->address < list[selected]->address;
            if ( better ) {
                selected = i;
            }
        }
        std::swap( list[0], list[selected] );
    }
    Publish( list, back );
}

void TopologyManager::SortForwardFirst( std::vector<PeerConnection*>& list ) {
    SelectFirst( list, false );
}

void TopologyManager::SortBackFirst( std::vector<PeerConnection*>& list ) {
    SelectFirst( list, true );
}

void TopologyManager::RemoveConnection( std::vector<PeerConnection*>& list,
                                        PeerConnection* connection ) {
    auto const found = std::find( list.begin(), list.end(), connection );
    if ( found != list.end() ) {
        list.erase( found );
    }
}

// ---- Making connections ----

Owned<TopologyManager::PeerConnection*, DisposeByDeleting> TopologyManager::MakePeerConnection(
    ClientAddress const& address ) {
    TimeDifference const inactivity( 2 * m_config.GetKeepAliveInterval().Seconds() );
    Owned<PeerConnection*, DisposeByDeleting> made( new PeerConnection() );
    made->ackReceiver = std::make_shared<DatagramAckReceiver>( m_clock, m_threadModel );
    made->connection = m_factories.Peer().Connect( address.Address(), made->ackReceiver,
                                                   m_config.GetPeerConnectTimeout(), inactivity );
    made->endpoint = made->connection->GetSharedEndpoint();
    made->address = address;
    return made;
}

Owned<TopologyManager::PeerConnection*, DisposeByDeleting>
TopologyManager::MakePeerConnectionFromSharedEndpoint(
    std::shared_ptr<MessageEndpoint> endpoint, std::shared_ptr<DatagramAckReceiver> ackReceiver ) {
    KORVEL_ASSERT( endpoint );
    KORVEL_ASSERT( ackReceiver );
    Owned<PeerConnection*, DisposeByDeleting> made( new PeerConnection() );
    made->address = endpoint->GetSendAddress();
    made->endpoint = std::move( endpoint );
    made->ackReceiver = std::move( ackReceiver );
    made->adopted = true;
    return made;
}

void TopologyManager::ConnectToNextForward( ClientAddress const& address,
                                            MonotonicTime now,
                                            bool extra ) {
    ConnectToNext( address, now, extra, false );
}

void TopologyManager::ConnectToNextBack( ClientAddress const& address,
                                         MonotonicTime now,
                                         bool extra ) {
    ConnectToNext( address, now, extra, true );
}

void TopologyManager::ConnectToNext( ClientAddress const& address,
                                     MonotonicTime now,
                                     bool extra,
                                     bool back ) {
    std::string const direction =
        std::string( extra ? "extra " : "" ) + ( back ? "back peer: " : "forward peer: " );
    try {
        bool duplicate = false;
        {
            MutexLock const lock = LockMutex( *m_connectionMutex );
            std::vector<PeerConnection*>& list = List( back );
            duplicate = std::any_of( list.begin(), list.end(),
                                     [&]( PeerConnection* c ) { return c->address == address; } );
            if ( !duplicate ) {
                Owned<PeerConnection*, DisposeByDeleting> made = MakePeerConnection( address );
                m_creationTimes[made.Get()] = now;
                list.push_back( made.Release() );
            }
            SelectFirst( list, back );
        }
        if ( duplicate ) {
            KORVEL_LOG( 10, "Found duplicate connection, destroying socket, "
                                << ( back ? "back peer: " : "peer: " ) << address.ToString() );
        }
        if ( m_acceptor != nullptr ) {
            try {
                m_acceptor->ConnectReflector( address.Address() );
            } catch ( ... ) {
                KORVEL_LOG( 10, "Failed to connect reflector to " << direction << address.ToString()
                                                                  << " - "
                                                                  << WhatOfCaughtException() );
            }
        }
    } catch ( ... ) {
        KORVEL_LOG( 10, "Failed to connect to " << direction << address.ToString() << " - "
                                                << WhatOfCaughtException() );
        MutexLock const lock = LockMutex( *m_connectionMutex );
        m_connectFailures[address] = now;
    }
}

void TopologyManager::ConnectToPeers() {
    MonotonicTime const now = m_clock.NowMonotonic();
    unsigned const extraLimit = m_config.GetExtraConnectionLimit();
    std::vector<ClientAddress> addresses[2] = {
        m_config.GetPeerAddressList( false, extraLimit + 1 ),
        m_config.GetPeerAddressList( true, extraLimit + 1 ),
    };
    if ( addresses[1].empty() ) {
        KORVEL_LOG( 50, "No back peer address found... no connection will be made" );
    }
    if ( addresses[0].empty() ) {
        KORVEL_LOG( 50, "No peer address found... no connection will be made" );
    }
    double const retry = m_config.GetPeerConnectRetryInterval().Seconds();
    auto failureTime = [&]( ClientAddress const& address ) {
        auto const found = m_connectFailures.find( address );
        return found == m_connectFailures.end() ? MonotonicTime( 0 ) : found->second;
    };
    bool wanted[2] = { false, false };
    MonotonicTime failed[2];
    {
        MutexLock const lock = LockMutex( *m_connectionMutex );
        for ( bool back : { true, false } ) {
            std::vector<ClientAddress> const& list = addresses[back];
            if ( list.empty() ) {
                continue;
            }
            std::vector<PeerConnection*> const& connections = List( back );
            wanted[back] =
                connections.empty() || ( back ? connections.front()->address < list.front()
                                              : list.front() < connections.front()->address );
            failed[back] = failureTime( list.front() );
        }
    }
    for ( bool back : { true, false } ) {
        if ( wanted[back] && retry < ( now - failed[back] ).Seconds() ) {
            ConnectToNext( addresses[back].front(), now, false, back );
        }
    }
    for ( unsigned i = 1; i <= extraLimit; ++i ) {
        for ( bool back : { true, false } ) {
            std::vector<ClientAddress> const& list = addresses[back];
            if ( i < list.size() ) {
                ClientAddress const& address = list[i];
                bool connected = false;
                MonotonicTime lastFailure;
                {
                    MutexLock const lock = LockMutex( *m_connectionMutex );
                    std::vector<PeerConnection*>& connections = List( back );
                    auto const found =
                        std::find_if( connections.begin(), connections.end(),
                                      [&]( PeerConnection* c ) { return c->address == address; } );
                    if ( found != connections.end() ) {
                        PeerConnection* const connection = *found;
                        MonotonicTime const created = m_creationTimes[connection];
                        if ( m_config.GetExtraConnectionTimeLimit().Seconds() <
                             ( now - created ).Seconds() ) {
                            RemoveConnection( connections, connection );
                            SelectFirst( connections, back );
                            m_closingSet.insert( connection );
                        } else {
                            connected = true;
                        }
                    }
                    lastFailure = failureTime( address );
                }
                if ( !connected && retry < ( now - lastFailure ).Seconds() ) {
                    ConnectToNext( address, now, true, back );
                }
            }
        }
        MutexLock const lock = LockMutex( *m_connectionMutex );
        SetBit( 0, m_forward.empty() );
        SetBit( 1, m_back.empty() );
    }
}

// ---- Adoption ----

void TopologyManager::AcceptReflectionEndpoint( std::shared_ptr<MessageEndpoint> endpoint,
                                                std::shared_ptr<DatagramAckReceiver> ackReceiver,
                                                ClientAddress address ) {
    KORVEL_ASSERT( endpoint );
    MonotonicTime const now = m_clock.NowMonotonic();
    bool refuse = false;
    try {
        ClientAddress const own = m_config.GetSourceAddress();
        if ( address == own ) {
            KORVEL_LOG( 10,
                        "Dest address apears to be equivalent to our source address, will "
                        "dispose, peer address: "
                            << address.ToString() );
            return;
        }
        bool const back = address < own;
        // Any host could otherwise announce itself and become the current peer.
        if ( m_config.GetNodeCount( address ) == 0 ) {
            KORVEL_LOG( 10, "Reflecting peer is not in the ring, will dispose, peer address: "
                                << address.ToString() );
            refuse = true;
        } else {
            enum class Outcome { Adopted, Duplicate, Full } outcome = Outcome::Adopted;
            {
                MutexLock const lock = LockMutex( *m_connectionMutex );
                std::vector<PeerConnection*>& list = List( back );
                // Compared on the announced address: the connection's own comes from an
                // ephemeral port and differs each time.
                bool const duplicate =
                    std::any_of( list.begin(), list.end(),
                                 [&]( PeerConnection* c ) { return c->address == address; } );
                std::size_t const adopted = std::count_if(
                    list.begin(), list.end(), []( PeerConnection* c ) { return c->adopted; } );
                if ( duplicate ) {
                    outcome = Outcome::Duplicate;
                } else if ( adopted >= kMaxAdoptedConnections ) {
                    outcome = Outcome::Full;
                } else {
                    Owned<PeerConnection*, DisposeByDeleting> made =
                        MakePeerConnectionFromSharedEndpoint( endpoint, std::move( ackReceiver ) );
                    made->address = address;
                    m_creationTimes[made.Get()] = now;
                    list.push_back( made.Release() );
                    SelectFirst( list, back );
                }
            }

            if ( outcome == Outcome::Duplicate ) {
                KORVEL_LOG( 10, "Adding duplicate connection, will dispose, "
                                    << ( back ? "back peer: " : "forward peer: " )
                                    << address.ToString() );
                refuse = true;
            } else if ( outcome == Outcome::Full ) {
                KORVEL_LOG( 10, "Too many reflected connections, will dispose, peer address: "
                                    << address.ToString() );
                refuse = true;
            }
        }
    } catch ( ... ) {
        std::string const what = WhatOfCaughtException();
        KORVEL_LOG( 10, "Exception thrown, disposing, peer address: " << address.ToString() << " - "
                                                                      << what );
        throw;
    }
    if ( refuse ) {
        try {
            endpoint->Shutdown();
        } catch ( ... ) {
            KORVEL_LOG(
                10, "Error shutting down sending connection socket: " << WhatOfCaughtException() );
        }
    }
}

// ---- Sending side ----

TopologyManager::PeerConnection* TopologyManager::AcquireCurrentConnection( bool back ) {
    MutexLock const lock = LockMutex( *m_connectionMutex );
    std::vector<PeerConnection*> const& list = List( back );
    if ( list.empty() ) {
        return nullptr;
    }
    PeerConnection* const connection = list.front();
    ++m_useCounts[connection];
    return connection;
}

void TopologyManager::ReleaseConnection( PeerConnection* connection, bool failed ) {
    MutexLock const lock = LockMutex( *m_connectionMutex );
    std::uint32_t& count = m_useCounts[connection];
    if ( count > 0 ) {
        --count;
    }
    if ( !failed ) {
        return;
    }
    for ( bool back : { true, false } ) {
        std::vector<PeerConnection*>& list = List( back );
        if ( std::find( list.begin(), list.end(), connection ) != list.end() ) {
            RemoveConnection( list, connection );
            SelectFirst( list, back );
            m_closingSet.insert( connection );
        }
    }
}

// ---- Work items ----

WorkReply TopologyManager::DoConnecting( WorkEvent const& event ) {
    KORVEL_LOG( 80, "Enter DoConnecting" );
    WorkReply reply;
    if ( event.flushing ) {
        reply.quit = true;
        return reply;
    }
    KORVEL_LOG( 80, "Enter DoConnecting (not quitting)" );
    try {
        ConnectToPeers();
    } catch ( ... ) {
        KORVEL_LOG( 0,
                    "Caught unhandled exception inside DoConnecting: " << WhatOfCaughtException() );
    }
    m_connecting.Schedule().PushAfter(
        m_config.GetConnectingThreadInterval(),
        [this]( WorkEvent const& e ) { return DoConnecting( e ); }, 0 );
    return reply;
}

void TopologyManager::Destroy( PeerConnection* connection ) {
    delete connection;
}

WorkReply TopologyManager::DoClosing( WorkEvent const& event ) {
    KORVEL_LOG( 80, "Enter DoClosing" );
    WorkReply reply;
    if ( event.flushing ) {
        reply.quit = true;
        return reply;
    }
    KORVEL_LOG( 80, "Enter DoClosing (not quitting)" );
    KORVEL_LOG( 80, "DoClosing calling CloseIdleReport" );
    if ( m_closeIdleReportConnection ) {
        try {
            m_closeIdleReportConnection();
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to close Idle Report Connection"
                               << " - " << WhatOfCaughtException() );
        }
    }
    try {
        std::set<PeerConnection*> closing;
        {
            MutexLock const lock = LockMutex( *m_connectionMutex );
            closing.swap( m_closingSet );
        }
        for ( auto it = closing.begin(); it != closing.end(); ++it ) {
            PeerConnection* const connection = *it;
            if ( m_stop.IsStopped() ) {
                KORVEL_LOG( 80, "DoClosing: early exit" );
                // Left for the destructor rather than lost.
                MutexLock const lock = LockMutex( *m_connectionMutex );
                m_closingSet.insert( it, closing.end() );
                break;
            }
            KORVEL_LOG( 80, "DoClosing loop: ptr = " << PointerText( connection ) );
            bool inUse;
            {
                MutexLock const lock = LockMutex( *m_connectionMutex );
                inUse = m_useCounts[connection] != 0;
                if ( inUse ) {
                    KORVEL_LOG( 80,
                                "DoClosing: Connection back in use" << PointerText( connection ) );
                    m_closingSet.insert( connection );
                } else {
                    m_useCounts.erase( connection );
                    m_creationTimes.erase( connection );
                }
            }
            if ( !inUse ) {
                Destroy( connection );
            }
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Caught unhandled exception inside DoClosing: " << WhatOfCaughtException() );
    }
    m_closing.Schedule().PushAfter(
        m_config.GetClosingThreadInterval(),
        [this]( WorkEvent const& e ) { return DoClosing( e ); }, 0 );
    return reply;
}

// ---- Test views ----

std::vector<ClientAddress> TopologyManager::GetAddressesForTesting( bool back ) {
    MutexLock const lock = LockMutex( *m_connectionMutex );
    std::vector<ClientAddress> addresses;
    for ( PeerConnection* connection : List( back ) ) {
        addresses.push_back( connection->address );
    }
    return addresses;
}

std::size_t TopologyManager::GetClosingCountForTesting() {
    MutexLock const lock = LockMutex( *m_connectionMutex );
    return m_closingSet.size();
}
