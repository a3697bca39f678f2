// DatagramOnStreamAcceptor.cpp - where a node's incoming peer traffic begins: accepted
// connections, reflector connections and the times the peers were last heard from.

#include "Topology/DatagramOnStreamAcceptor.h"

#include <algorithm>
#include <array>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/RegisteredName.h"
#include "Messages/RingMessages.h"
#include "Network/MessageEndpoint.h"
#include "Network/SSLPipe.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/StopException.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "Topology/NetworkConfig.h"

namespace {

constexpr double kSecondsPerDay = 86400;

template <typename T>
bool ReadFlag( MutexGuarded<T> const& flag ) {
    return *flag.Lock();
}

template <typename T>
void SetFlag( MutexGuarded<T>& flag, bool value ) {
    *flag.Lock() = value;
}

// Clears a transient flag however its scope ends.
class FlagScope {
public:
    explicit FlagScope( MutexGuarded<bool>& flag ) : m_flag( flag ) { SetFlag( m_flag, true ); }

    ~FlagScope() { SetFlag( m_flag, false ); }

    FlagScope( FlagScope const& ) = delete;
    FlagScope& operator=( FlagScope const& ) = delete;

private:
    MutexGuarded<bool>& m_flag;
};

// The address without its port, in the IPv6 form both families have; all zeros for another
// family.
IP6Address SourceOf( SocketAddress const& address ) {
    if ( !address.Family().HasIP6( address.Storage() ) ) {
        return IP6Address();
    }
    return GetIP6PortAddress( address ).Address();
}

// Where this machine's own connections come from: the loopback address of either family, the
// IPv4 one also in its IPv6 form. Other loopback addresses are used only when bound on purpose.
bool IsThisMachine( IP6Address const& source ) {
    return source == IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ) ||
           source == IP6Address( 0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 0x0001 );
}

}  // namespace

DatagramOnStreamAcceptor::DatagramOnStreamAcceptor( Clock& clock,
                                                    unsigned seed,
                                                    ThreadModel& threadModel,
                                                    Network& /*network*/,
                                                    NetworkConfig& config,
                                                    StreamPumpFactory& pumpFactory,
                                                    OptionalRef<ConnectionFactories> factories,
                                                    std::shared_ptr<StreamPump::Stream> handler,
                                                    StopInterface& stop,
                                                    bool readersKnowAcceptor )
    : m_clock( clock ),
      m_config( config ),
      m_threadModel( threadModel ),
      m_stop( stop ),
      m_pumpFactory( pumpFactory ),
      m_factories( factories ),
      m_handler( std::move( handler ) ),
      m_factoryMutex( threadModel.NewMutex( true ) ),
      m_inactivityTimeout( threadModel, 3 * config.GetRegistrationInterval().Seconds() ),
      m_lastPeer(
          threadModel, clock.NowMonotonic() - config.GetPeerReceiveTimeout(), ClientAddress() ),
      m_lastBackPeer(
          threadModel, clock.NowMonotonic() - config.GetPeerReceiveTimeout(), ClientAddress() ),
      m_reflectorStopping( threadModel, false ),
      m_factoryStopping( threadModel, false ),
      m_stopped( threadModel, false ),
      m_connectionLimit( factories.Exists()
                             ? std::min( config.connectionLimit.Get(), kAgentConnectionLimit )
                             : config.connectionLimit.Get() ),
      m_lastCleaning( clock.NowMonotonic() ),
      m_pool( threadModel, [this] { return NewAdapter(); } ),
      m_readersKnowAcceptor( readersKnowAcceptor ),
      m_networkMultiplexer( threadModel ),
      m_protocolMultiplexer( threadModel ),
      m_reflectorMutex( threadModel.NewMutex( false ) ),
      m_accepted( threadModel ) {
    m_random.Reset( seed );
    m_pool.FillToCount( std::min( config.adapterInitialCount.Get(), m_connectionLimit ) );
    m_pool.SetLimit( m_connectionLimit );
}

DatagramOnStreamAcceptor::~DatagramOnStreamAcceptor() {
    MutexLock const lock = LockMutex( *m_reflectorMutex );
    m_serverReflector.Reset();
    m_peerReflectors.clear();
}

StreamToDatagramAdapter* DatagramOnStreamAcceptor::NewAdapter() {
    return new StreamToDatagramAdapter( m_clock, m_threadModel, m_handler,
                                        m_readersKnowAcceptor ? this : nullptr );
}

void DatagramOnStreamAcceptor::SetNetworkMultiplexer(
    std::shared_ptr<StreamFilterFactory> multiplexer ) {
    *m_networkMultiplexer.Lock() = std::move( multiplexer );
}

void DatagramOnStreamAcceptor::SetProtocolMultiplexer(
    std::shared_ptr<StreamFilterFactory> multiplexer ) {
    *m_protocolMultiplexer.Lock() = std::move( multiplexer );
}

bool DatagramOnStreamAcceptor::IsFactoryStopping() const {
    return ReadFlag( m_factoryStopping );
}

bool DatagramOnStreamAcceptor::IsReflectorStopping() const {
    return ReadFlag( m_reflectorStopping );
}

bool DatagramOnStreamAcceptor::IsStopped() const {
    return ReadFlag( m_stopped );
}

SocketAddress DatagramOnStreamAcceptor::ServerAddress() const {
    return m_config.GetServerAddress( 0 ).Address();
}

ClientAddress DatagramOnStreamAcceptor::GetSourceAddress() const {
    return m_config.GetSourceAddress();
}

void DatagramOnStreamAcceptor::SetReflectorConnectionTimeout( TimeDifference timeout ) {
    *m_inactivityTimeout.Lock() = timeout;
}

TimeDifference DatagramOnStreamAcceptor::GetReflectorConnectionTimeout() const {
    return *m_inactivityTimeout.Lock();
}

// ---- Accepting ----

bool DatagramOnStreamAcceptor::Accept( SocketAddress const& from, OwnedStreamSocket socket ) {
    KORVEL_LOG( 90, "Accepting connection from: " << from.ToString() );
    if ( IsFactoryStopping() ) {
        KORVEL_LOG(
            10, "Factory is stopping, just close accepted connection from " << from.ToString() );
        socket.Reset();
        throw StopException();
    }
    if ( IsStopped() ) {
        KORVEL_LOG( 10, "Acceptor Stop Flag is set, connection closed." );
        socket.Reset();
        throw StopException();
    }
    CloseConnectionsWithoutDatagram();
    if ( LimitsEachAddress() && !MakeRoomForAddress( from ) ) {
        // Closed without StopException: that would pause all accepting, so one busy address
        // could hold back everyone else.
        socket.Reset();
        return false;
    }
    std::shared_ptr<StreamToDatagramAdapter> reader;
    try {
        reader = m_pool.Get();
    } catch ( RecyclablePoolIsFull const& ) {
        // A closed connection gives its reader back before its pump's Stop returns.
        if ( LimitsEachAddress() && CloseQuietestConnection() ) {
            try {
                reader = m_pool.Get();
            } catch ( RecyclablePoolIsFull const& ) {
            }
        }
        if ( !reader ) {
            KORVEL_LOG( 0, "Acceptor adapter pool is full" );
            throw StopException();
        }
    }
    std::shared_ptr<StreamPump::Stream> stream = reader;
    if ( std::shared_ptr<StreamFilterFactory> const protocol = *m_protocolMultiplexer.Lock() ) {
        stream = protocol->NewStreamFilter( stream );
    }
    if ( std::shared_ptr<StreamFilterFactory> const network = *m_networkMultiplexer.Lock() ) {
        stream = network->NewStreamFilter( stream );
    }
    StreamPump* const pump = m_pumpFactory.GetStreamPump();
    pump->Start( std::move( socket ), from, GetReflectorConnectionTimeout(), std::move( stream ) );
    std::weak_ptr<MessageEndpoint> endpoint;
    try {
        endpoint = pump->GetSharedEndpoint();
    } catch ( ... ) {
        // The connection has already ended.
        return false;
    }
    m_accepted.Lock()->push_back( AcceptedConnection{ m_clock.NowMonotonic(), pump, endpoint,
                                                      reader, from, SourceOf( from ) } );
    return false;
}

std::vector<DatagramOnStreamAcceptor::AcceptedConnection>
DatagramOnStreamAcceptor::PruneAndTakeOverdue( MonotonicTime now ) {
    std::vector<AcceptedConnection> overdue;
    auto accepted = m_accepted.Lock();
    std::vector<AcceptedConnection> kept;
    kept.reserve( accepted->size() );
    for ( AcceptedConnection& entry : *accepted ) {
        std::shared_ptr<StreamToDatagramAdapter> const reader = entry.reader.lock();
        if ( !reader || entry.endpoint.expired() ) {
            continue;
        }
        if ( reader->HasDeliveredDatagram() ) {
            if ( LimitsEachAddress() ) {
                kept.push_back( std::move( entry ) );
            }
            continue;
        }
        bool const late = now >= entry.accepted + TimeDifference( kFirstDatagramDeadlineSeconds );
        ( late ? overdue : kept ).push_back( std::move( entry ) );
    }
    accepted->swap( kept );
    return overdue;
}

bool DatagramOnStreamAcceptor::CloseAccepted( AcceptedConnection const& connection ) {
    // Pumps of this factory are only started on the accepting thread, the only caller, so a
    // pump whose shared endpoint is still the one recorded still carries that connection.
    std::shared_ptr<MessageEndpoint> const endpoint = connection.endpoint.lock();
    if ( !endpoint ) {
        return false;
    }
    std::shared_ptr<MessageEndpoint> current;
    try {
        current = connection.pump->GetSharedEndpoint();
    } catch ( ... ) {
        return false;
    }
    if ( current != endpoint ) {
        return false;
    }
    connection.pump->Stop();
    return true;
}

MonotonicTime DatagramOnStreamAcceptor::LastHeard( AcceptedConnection const& connection ) const {
    std::shared_ptr<StreamToDatagramAdapter> const reader = connection.reader.lock();
    if ( !reader ) {
        return connection.accepted;
    }
    return std::max( connection.accepted, reader->GetLastReceiveTime() );
}

unsigned DatagramOnStreamAcceptor::CloseConnectionsWithoutDatagram() {
    unsigned closed = 0;
    for ( AcceptedConnection const& entry : PruneAndTakeOverdue( m_clock.NowMonotonic() ) ) {
        if ( !CloseAccepted( entry ) ) {
            continue;
        }
        KORVEL_LOG( 10, "Closing connection from " << entry.from.ToString()
                                                   << ": no datagram within "
                                                   << kFirstDatagramDeadlineSeconds << " seconds" );
        ++closed;
    }
    return closed;
}

DatagramOnStreamAcceptor::Quietest DatagramOnStreamAcceptor::FindQuietest(
    IP6Address const* source ) const {
    Quietest found;
    auto const accepted = m_accepted.Lock();
    for ( AcceptedConnection const& entry : *accepted ) {
        if ( source != nullptr && entry.source != *source ) {
            continue;
        }
        ++found.count;
        MonotonicTime const heard = LastHeard( entry );
        if ( !found.connection.Exists() || heard < found.since ) {
            found.connection = entry;
            found.since = heard;
        }
    }
    return found;
}

bool DatagramOnStreamAcceptor::MakeRoomForAddress( SocketAddress const& from ) {
    IP6Address const source = SourceOf( from );
    if ( IsThisMachine( source ) ) {
        return true;
    }
    unsigned const limit = std::clamp(
        m_config.maxPeerConnectionsPerAddress.Get(), 1u,
        std::max( m_connectionLimit, 1u ) );
    Quietest const quietest = FindQuietest( &source );
    if ( quietest.count < limit ) {
        return true;
    }
    double const quiet = ( m_clock.NowMonotonic() - quietest.since ).Seconds();
    if ( quiet < kIdleSecondsBeforeReplacement ) {
        KORVEL_LOG( 10, "Refusing connection from "
                            << from.ToString() << ": " << quietest.count
                            << " connections from that address are in use" );
        return false;
    }
    KORVEL_LOG( 10, "Closing connection from "
                        << quietest.connection.Get().from.ToString() << ", quiet for " << quiet
                        << " seconds, for a newer one from " << from.ToString() );
    CloseAccepted( quietest.connection.Get() );
    return true;
}

bool DatagramOnStreamAcceptor::CloseQuietestConnection() {
    Quietest const quietest = FindQuietest( nullptr );
    if ( !quietest.connection.Exists() ) {
        return false;
    }
    KORVEL_LOG( 10, "All " << m_connectionLimit << " connections in use: closing the one from "
                           << quietest.connection.Get().from.ToString() << ", quiet for "
                           << ( m_clock.NowMonotonic() - quietest.since ).Seconds() << " seconds" );
    return CloseAccepted( quietest.connection.Get() );
}

bool DatagramOnStreamAcceptor::LimitConnections() {
    if ( IsFactoryStopping() ) {
        KORVEL_LOG( 10, "Factory is stopping, reject all incoming connections" );
        return true;
    }
    CloseConnectionsWithoutDatagram();
    unsigned count;
    {
        MutexLock const lock = LockMutex( *m_factoryMutex );
        count = m_pumpFactory.GetConnectionCount();
    }
    if ( count > m_connectionLimit / 2 ) {
        MutexLock const lock = LockMutex( *m_factoryMutex );
        MonotonicTime const now = m_clock.NowMonotonic();
        if ( ( now - m_lastCleaning ).Seconds() > 60 ) {
            m_lastCleaning = now;
            m_pumpFactory.CleanInactiveConnections();
        } else {
            KORVEL_LOG( 10,
                        "Less than a minute since the last time we cleaned inactive connections, "
                        "so skip it." );
        }
    }
    return count > m_connectionLimit;
}

// ---- Reflectors ----

void DatagramOnStreamAcceptor::ConnectServerReflector() {
    ConnectReflector( ServerAddress() );
}

void DatagramOnStreamAcceptor::ConnectReflector( SocketAddress const& address ) {
    if ( &address.Family() == &NoSocketAddressFamily() ) {
        return;
    }
    if ( IsReflectorStopping() || IsFactoryStopping() || m_stop.IsStopped() ) {
        return;
    }
    KORVEL_ASSERT( m_factories.Exists() );
    MonotonicTime now;
    MonotonicTime lastAttempt;
    unsigned delay = 0;
    {
        MutexLock const lock = LockMutex( *m_factoryMutex );
        now = m_clock.NowMonotonic();
        if ( !m_config.GetForceListenForReflectionFlag() ) {
            TimeDifference const timeout = m_config.GetPeerReceiveTimeout();
            if ( ( now - GetLastPeerReceiveTime() ).Seconds() < timeout.Seconds() &&
                 ( now - GetLastBackPeerReceiveTime() ).Seconds() < timeout.Seconds() ) {
                return;
            }
        }
        auto const attempt = m_reflectorAttemptTimes.find( address );
        lastAttempt = attempt != m_reflectorAttemptTimes.end()
                          ? attempt->second
                          : now - TimeDifference( kSecondsPerDay );
        auto const backoff = m_reflectorBackoff.find( address );
        delay = backoff != m_reflectorBackoff.end() ? backoff->second : 0;
        m_reflectorAddresses.insert( address );
    }
    double const elapsed = ( now - lastAttempt ).Seconds();
    if ( elapsed < 0.5 ) {
        m_clock.SleepFor( TimeDifference( 0.5 - elapsed ) );
    }
    if ( elapsed < delay ) {
        KORVEL_LOG( 80, "Connect to reflector backoff on retries... delay=" << delay << " addr="
                                                                            << address.ToString() );
        return;
    }
    {
        MutexLock const lock = LockMutex( *m_factoryMutex );
        m_reflectorAttemptTimes[address] = m_clock.NowMonotonic();
    }
    if ( HasReflectorConnection( address ) ) {
        KORVEL_LOG( 80, "Connect to reflector " << address.ToString()
                                                << " ALREADY EXISTS! No connection made." );
        return;
    }
    bool const toServer = address == ServerAddress();
    KORVEL_LOG( 80, "Connect to reflector address " << address.ToString() << " for "
                                                    << ( toServer ? "server" : "peer" ) );
    ConnectReflectorOnce( address, toServer );
}

void DatagramOnStreamAcceptor::ConnectReflectorOnce( SocketAddress const& address, bool toServer ) {
    try {
        std::shared_ptr<StreamPump::Stream> stream( NewAdapter() );
        if ( std::shared_ptr<StreamFilterFactory> const protocol = *m_protocolMultiplexer.Lock() ) {
            stream = protocol->NewStreamFilter( stream );
        }
        ConnectionFactory& factory =
            toServer ? m_factories.Get().Server() : m_factories.Get().Peer();
        Owned<ConnectionFactory::Connection*, DisposeByDeleting> connection =
            factory.Connect( address, stream, m_config.GetReflectionConnectTimeout(),
                             GetReflectorConnectionTimeout() );
        MessageEndpoint& endpoint = connection->GetEndpoint();
        endpoint.SetDestinationAddress( ClientAddress::LoopBack() );
        ClientAddress announced;
        unsigned maxBytesPerSend;
        {
            MutexLock const lock = LockMutex( *m_factoryMutex );
            if ( m_config.IsSourceAddressKnown() ) {
                announced = m_config.GetSourceAddress();
            } else {
                KORVEL_LOG( 80,
                            "ConnectReflector: No Source Address Found... using socket's address "
                            "with port overwritten instead." );
                SocketAddress local = connection->GetLocalAddress();
                SetAddressPort( local, GetAddressPort( address ) );
                announced = ClientAddress( local, local );
            }
            maxBytesPerSend = m_config.GetMaxBytesPerSend();
        }
        std::array<std::uint8_t, 512> buffer;
        SplitRange<std::uint8_t*> out(
            Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
        out = out << MessageLabel( SimpleMessageLabel( 1, NameOf<AddNetConfigMessage>(),
                                                       IntendedForHypothesisReporting() ),
                                   announced, ClientAddress::LoopBack() );
        out = FieldOperator<HypothesisProtocol_1, AddNetConfigMessage>::Write(
            out, HypothesisProtocol_1(), AddNetConfigMessage( 1, announced, 0, 0 ) );
        DatagramToStreamAdapter writer( maxBytesPerSend );
        writer.Send( endpoint, Range<std::uint8_t const*>( out.Fore() ), m_stop );

        TheActivityCounters().Increment( ActivityCounters::ReflectorConnectionSuccesses );
        {
            MutexLock const lock = LockMutex( *m_factoryMutex );
            m_reflectorBackoff[address] = 0;
        }
        MutexLock const lock = LockMutex( *m_reflectorMutex );
        if ( toServer ) {
            m_serverReflector = std::move( connection );
        } else {
            m_peerReflectors.emplace_back( connection.Release() );
            std::erase_if( m_peerReflectors,
                           []( std::unique_ptr<ConnectionFactory::Connection> const& c ) {
                               return c->IsStopped();
                           } );
        }
    } catch ( ... ) {
        TheActivityCounters().Increment( ActivityCounters::ReflectorConnectionFailures );
        KORVEL_LOG( 0, "Unable to connect to reflector address " << address.ToString()
                                                                 << ". Not connected to reflector. "
                                                                 << WhatOfCaughtException() );
        MutexLock const lock = LockMutex( *m_factoryMutex );
        unsigned& delay = m_reflectorBackoff[address];
        unsigned const v =
            std::min( std::max( delay, m_config.reflectionConnectInitialRetryInSeconds.Get() ),
                      m_config.reflectionConnectMaxRetryInSeconds.Get() );
        delay = v + v / 2 + ( v == 0 ? 0 : m_random( v ) );
    }
}

bool DatagramOnStreamAcceptor::IsReflectorAddress( SocketAddress const& address ) const {
    if ( address == ServerAddress() ) {
        return true;
    }
    if ( IsFactoryStopping() || IsReflectorStopping() ) {
        return false;
    }
    MutexLock const lock = LockMutex( *m_factoryMutex );
    return m_reflectorAddresses.count( address ) != 0;
}

bool DatagramOnStreamAcceptor::HasReflectorConnection( SocketAddress const& address ) {
    MutexLock const lock = LockMutex( *m_reflectorMutex );
    if ( address == ServerAddress() ) {
        return m_serverReflector.Get() != nullptr && !m_serverReflector->IsStopped();
    }
    for ( std::unique_ptr<ConnectionFactory::Connection> const& connection : m_peerReflectors ) {
        if ( connection->GetEndpoint().GetSendAddress().Address() == address &&
             !connection->IsStopped() ) {
            return true;
        }
    }
    return false;
}

void DatagramOnStreamAcceptor::ClearReflectorAddresses() {
    if ( IsFactoryStopping() || IsReflectorStopping() ) {
        return;
    }
    MutexLock const lock = LockMutex( *m_factoryMutex );
    m_reflectorAddresses.clear();
}

Owned<Certificate*, DisposeByDeleting> DatagramOnStreamAcceptor::GetServerReflectorCertificate() {
    MutexLock const lock = LockMutex( *m_reflectorMutex );
    if ( m_serverReflector.Get() == nullptr || !m_serverReflector->IsUsingTLS() ) {
        return Owned<Certificate*, DisposeByDeleting>();
    }
    return m_serverReflector->GetSSLPipe().GetPeerCertificate();
}

unsigned DatagramOnStreamAcceptor::GetReflectorDelayForTesting( SocketAddress const& address ) {
    MutexLock const lock = LockMutex( *m_factoryMutex );
    auto const found = m_reflectorBackoff.find( address );
    return found == m_reflectorBackoff.end() ? 0 : found->second;
}

// ---- Peers heard from ----

bool DatagramOnStreamAcceptor::ForwardHandler( MessageLabel const& label,
                                               Range<std::uint8_t const*> /*datagram*/,
                                               MessageEndpoint& endpoint ) {
    if ( IsReflectorAddress( endpoint.GetSendAddress().Address() ) ) {
        return false;
    }
    if ( label.from == label.to ) {
        return false;
    }
    if ( label.from < GetSourceAddress() ) {
        SetLastPeerReceiveTime( label.from );
    } else {
        SetLastBackPeerReceiveTime( label.from );
    }
    return false;
}

void DatagramOnStreamAcceptor::SetLastPeerReceiveTime( ClientAddress const& address ) {
    *m_lastPeer.Lock() = { m_clock.NowMonotonic(), address };
}

void DatagramOnStreamAcceptor::SetLastBackPeerReceiveTime( ClientAddress const& address ) {
    *m_lastBackPeer.Lock() = { m_clock.NowMonotonic(), address };
}

MonotonicTime DatagramOnStreamAcceptor::GetLastPeerReceiveTime() const {
    return m_lastPeer.Lock()->first;
}

MonotonicTime DatagramOnStreamAcceptor::GetLastBackPeerReceiveTime() const {
    return m_lastBackPeer.Lock()->first;
}

ClientAddress DatagramOnStreamAcceptor::GetLastPeerAddress() const {
    return m_lastPeer.Lock()->second;
}

ClientAddress DatagramOnStreamAcceptor::GetLastBackPeerAddress() const {
    return m_lastBackPeer.Lock()->second;
}

// ---- Stopping and resetting ----

std::map<SocketAddress, unsigned> DatagramOnStreamAcceptor::GetHubConnectionCounts() {
    if ( IsFactoryStopping() ) {
        KORVEL_LOG( 10, "Factory is stopping, No hub connection counts." );
        return {};
    }
    try {
        MutexLock const lock = LockMutex( *m_factoryMutex );
        return m_pumpFactory.GetHubConnectionCounts();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception thrown from GetHubConnectionCounts.  No hub connection counts." );
        return {};
    }
}

void DatagramOnStreamAcceptor::StopFactory() {
    FlagScope const stopping( m_factoryStopping );
    MutexLock const lock = LockMutex( *m_factoryMutex );
    m_pumpFactory.Stop();
}

void DatagramOnStreamAcceptor::ResetFactory() {
    FlagScope const stopping( m_factoryStopping );
    MutexLock const lock = LockMutex( *m_factoryMutex );
    m_pumpFactory.Reset();
}

void DatagramOnStreamAcceptor::StopReflector() {
    FlagScope const stopping( m_reflectorStopping );
    Owned<ConnectionFactory::Connection*, DisposeByDeleting> connection;
    {
        MutexLock const lock = LockMutex( *m_reflectorMutex );
        connection = std::move( m_serverReflector );
    }
    if ( connection.Get() != nullptr ) {
        KORVEL_LOG( 40, "Stop reflector pump." );
        connection.Reset();
    } else {
        KORVEL_LOG( 20, "No reflector connection found." );
    }
}

void DatagramOnStreamAcceptor::StopAllReflecting() {
    try {
        MutexLock const lock = LockMutex( *m_reflectorMutex );
        m_serverReflector.Reset();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed on stop to shutdown server reflection connection: "
                           << WhatOfCaughtException() );
    }
    try {
        MutexLock const lock = LockMutex( *m_reflectorMutex );
        while ( !m_peerReflectors.empty() ) {
            m_peerReflectors.pop_back();
        }
    } catch ( ... ) {
        KORVEL_LOG(
            0, "Failed on stop to shutdown reflection connections: " << WhatOfCaughtException() );
    }
}

void DatagramOnStreamAcceptor::Stop() {
    SetFlag( m_stopped, true );
    KORVEL_LOG( 0, "Try stopping factory" );
    try {
        StopFactory();
        KORVEL_LOG( 0, "Stopped factory" );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to stop factory: " << WhatOfCaughtException() );
    }
    StopAllReflecting();
}

void DatagramOnStreamAcceptor::Reset() {
    KORVEL_LOG( 0, "Try resetting factory" );
    try {
        ResetFactory();
        KORVEL_LOG( 0, "Reset factory" );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to reset factory: " << WhatOfCaughtException() );
    }
    StopAllReflecting();
    m_accepted.Lock()->clear();
    m_pool.DetachBorrowed();
    m_pool.FillToCount( std::min( m_config.adapterInitialCount.Get(), m_connectionLimit ) );
    SetFlag( m_stopped, false );
}
