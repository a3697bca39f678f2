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
      m_awaiting( threadModel ) {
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
    std::shared_ptr<StreamToDatagramAdapter> reader;
    try {
        reader = m_pool.Get();
    } catch ( RecyclablePoolIsFull const& ) {
        KORVEL_LOG( 0, "Acceptor adapter pool is full" );
        throw StopException();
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
    m_awaiting.Lock()->push_back( AwaitingFirstDatagram{
        m_clock.NowMonotonic() + TimeDifference( kFirstDatagramDeadlineSeconds ), pump, endpoint,
        reader, from } );
    return false;
}

unsigned DatagramOnStreamAcceptor::CloseConnectionsWithoutDatagram() {
    MonotonicTime const now = m_clock.NowMonotonic();
    std::vector<AwaitingFirstDatagram> overdue;
    {
        auto awaiting = m_awaiting.Lock();
        std::vector<AwaitingFirstDatagram> waiting;
        for ( AwaitingFirstDatagram& entry : *awaiting ) {
            std::shared_ptr<StreamToDatagramAdapter> const reader = entry.reader.lock();
            if ( !reader || reader->HasDeliveredDatagram() || entry.endpoint.expired() ) {
                continue;
            }
            ( now >= entry.deadline ? overdue : waiting ).push_back( std::move( entry ) );
        }
        awaiting->swap( waiting );
    }
    unsigned closed = 0;
    for ( AwaitingFirstDatagram const& entry : overdue ) {
        // Pumps of this factory are only started here, on this thread, so a pump whose shared
        // endpoint is still the one recorded still carries that connection.
        std::shared_ptr<MessageEndpoint> const endpoint = entry.endpoint.lock();
        if ( !endpoint ) {
            continue;
        }
        std::shared_ptr<MessageEndpoint> current;
        try {
            current = entry.pump->GetSharedEndpoint();
        } catch ( ... ) {
            continue;
        }
        if ( current != endpoint ) {
            continue;
        }
        KORVEL_LOG( 10, "Closing connection from " << entry.from.ToString()
                                                   << ": no datagram within "
                                                   << kFirstDatagramDeadlineSeconds << " seconds" );
        entry.pump->Stop();
        ++closed;
    }
    return closed;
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
        Owned<ConnectionFactory::Connection*, DisposeByDeleting> connection = factory.Connect(
            address, stream, m_config.GetReflectionConnectTimeout(),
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
    m_awaiting.Lock()->clear();
    m_pool.DetachBorrowed();
    m_pool.FillToCount( std::min( m_config.adapterInitialCount.Get(), m_connectionLimit ) );
    SetFlag( m_stopped, false );
}
