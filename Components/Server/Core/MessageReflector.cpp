// MessageReflector.cpp - queuing and entering reflection connections, the two passes that send
// keep-alives and server hash messages down them, and stopping and resetting.

#include "Server/Core/MessageReflector.h"

#include <cmath>
#include <cstring>

#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Config/GetterFunc.h"
#include "Messages/LabeledBlock.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/PortableTypeNames.h"
#include "Messages/RingMessages.h"
#include "Messages/SensorHashSet.h"
#include "Messages/SignedPair.h"
#include "Network/DatagramFraming.h"
#include "Network/MessageEndpoint.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopException.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "Topology/NetworkConfig.h"

namespace {

using ServerHashPair = std::pair<ServerHashMessageClear, ServerHashMessageSigned>;

// Whole seconds, floor; NaN throws.
std::uint32_t WholeSeconds( TimeDifference d ) {
    return Nearby<std::uint32_t>( std::floor( d.Seconds() ) );
}

SocketAddress WithoutPort( SocketAddress address ) {
    SetAddressPort( address, 0 );
    return address;
}

}  // namespace

// ---- Addresses and connections ----

PackedClientAddress::PackedClientAddress( ClientAddress const& address ) {
    SplitRange<std::uint8_t*> out(
        Range<std::uint8_t*>( m_bytes.data(), m_bytes.data() + m_bytes.size() ) );
    WriteSocketAddress( out, address.Address() );
    WriteSocketAddress( out, address.NATAddress() );
    m_size = static_cast<std::uint8_t>( out.Fore().size() );
}

ClientAddress PackedClientAddress::Unpack() const {
    SplitRange<std::uint8_t const*> in(
        Range<std::uint8_t const*>( m_bytes.data(), m_bytes.data() + m_size ) );
    SocketAddress const address = ReadSocketAddress( in );
    SocketAddress const nat = ReadSocketAddress( in );
    return ClientAddress( address, nat );
}

bool operator==( PackedClientAddress const& a, PackedClientAddress const& b ) {
    return a.m_size == b.m_size && std::memcmp( a.m_bytes.data(), b.m_bytes.data(), a.m_size ) == 0;
}

bool operator<( PackedClientAddress const& a, PackedClientAddress const& b ) {
    int const order =
        std::memcmp( a.m_bytes.data(), b.m_bytes.data(), std::min( a.m_size, b.m_size ) );
    return order != 0 ? order < 0 : a.m_size < b.m_size;
}

PackedClientAddress ReflectionConnectionKey( ClientAddress const& sendAddress ) {
    return PackedClientAddress(
        ClientAddress( WithoutPort( sendAddress.Address() ), WithoutPort( sendAddress.NATAddress() ) ) );
}

ReflectionConnection::~ReflectionConnection() {
    if ( !m_endpoint ) {
        return;
    }
    try {
        ClientAddress const address = m_endpoint->GetSendAddress();
        try {
            m_endpoint->Shutdown();
        } catch ( ... ) {
            KORVEL_LOG( 40, "Failed to shutdown connection to " << address.ToString() << " - "
                                                                 << WhatOfCaughtException() );
        }
    } catch ( ... ) {
    }
}

MessageReflector::ReflectionConnectionData::ReflectionConnectionData(
    Owned<Mutex*, DisposeByDeleting> mutex, PackedClientAddress const& address )
    : m_mutexPtr( std::move( mutex ) ), address( address ) {}

MessageReflector::ReflectionConnectionData::ReflectionConnectionData(
    ReflectionConnectionData&& other ) noexcept
    : m_mutexPtr( std::move( other.m_mutexPtr ) ),
      address( other.address ),
      connection( other.connection.exchange( nullptr ) ),
      connectionTime( other.connectionTime.load() ),
      lastKeepAliveTime( other.lastKeepAliveTime.load() ),
      lastServerHashTime( other.lastServerHashTime.load() ),
      isolated( other.isolated.load() ) {}

// ---- Construction ----

namespace {

// The log texts of a pass, which differ between the two kinds.
struct ReflectorPassTexts {
    char const* start;
    char const* address;
    char const* socketLock;
    char const* serverHash;
    char const* periodic;
    char const* sent;
    char const* failed;
    char const* remove;
    char const* mismatch;
    char const* released;
    char const* end;
};

constexpr ReflectorPassTexts kKeepAliveTexts{
    "Start SendKeepAlive loop, rcIndex=",
    "SendKeepAlives: address==",
    "SendKeepAlives: socket lock aquired for address==",
    "Sending ServerHashMessage instead of Keepalive.",
    "Keepalive Periodic reflector shutdown.",
    "Sent keepalive message to ",
    "Failed to send keepalive message to ",
    "SendKeepAlives: remove socket for address==",
    "SendKeepAlives: endpointMap entry and shutdownEndpoint don't match.  Possible leak for "
    "address==",
    "SendKeepAlives: socket lock released for address==",
    "End SendKeepAlive loop, rcIndex=",
};

constexpr ReflectorPassTexts kIsolatedTexts{
    "Start SendKeepAlive(iso) loop, rcIndex=",
    "SendKeepAlives(iso): address==",
    "SendKeepAlives(iso): socket lock aquired for address==",
    "Sending ServerHashMessage instead of Keepalive(iso).",
    "Keepalive(iso) Periodic reflector shutdown.",
    "Sent keepalive(iso) message to ",
    "Failed to send keepalive(iso) message to ",
    "SendKeepAlives(iso): remove socket for address==",
    "SendKeepAlives(iso): endpointMap entry and shutdownEndpoint don't match.  Possible leak for "
    "address==",
    "SendKeepAlives(iso): socket lock released for address==",
    "End SendKeepAlive(iso) loop, rcIndex=",
};

}  // namespace

MessageReflector::MessageReflector( Clock& clock,
                                    ThreadModel& threadModel,
                                    Network& network,
                                    NetworkConfig& config,
                                    GetServerHashMessageInterface& serverHash,
                                    StopInterface& stop )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_network( network ),
      m_config( config ),
      m_serverHash( serverHash ),
      m_stop( stop ),
      m_inactivityTimeout( 60.0 ),
      m_slotLock( threadModel.NewReadWriteLock() ),
      m_created( clock.NowMonotonic() ),
      m_queue( std::make_unique<UnixInterlockedListOfPtrs<ReflectionConnection>>() ) {
    (void)m_network;
}

MessageReflector::~MessageReflector() {
    try {
        ResetReflection();
    } catch ( ... ) {
    }
}

std::uint32_t MessageReflector::SecondsSinceCreation() const {
    return WholeSeconds( m_clock.NowMonotonic() - m_created );
}

void MessageReflector::SetStopFlag( bool stop ) {
    m_stopFlag.exchange( stop ? 1 : 0 );
}

bool MessageReflector::GetStopFlag() const {
    return m_stopFlag.load() != 0;
}

// ---- Accepting ----

void MessageReflector::AcceptReflectionEndpoint( std::shared_ptr<MessageEndpoint> endpoint,
                                                 std::shared_ptr<DatagramAckReceiver>,
                                                 ClientAddress ) {
    if ( GetStopFlag() ) {
        throw StopException();
    }
    KORVEL_LOG( 30, "Accepting reflector connection from "
                        << endpoint->GetSendAddress().Address().ToString() );
    Owned<ReflectionConnection*, DisposeByDeleting> connection(
        new ReflectionConnection( std::move( endpoint ) ) );
    // Threads racing at the bound may pass it by their number.
    if ( m_queue->Count() >= m_queueLimit.load() ) {
        m_queueDrops.fetch_add( 1 );
        KORVEL_LOG( 60, "Reflector queue is full, connection shut down: "
                            << connection->Endpoint().GetSendAddress().ToString() );
        return;
    }
    m_queue->Push( std::move( connection ) );
}

void MessageReflector::DoAccept( std::vector<ReflectionConnection*> const& batch,
                                 StopInterface& stop ) {
    // The batch comes newest first. Entering the oldest first lets an agent's newest connection
    // keep the slot: an agent that connects again has closed its previous connection.
    std::size_t left = batch.size();
    while ( left > 0 ) {
        if ( stop.IsStopped() || GetStopFlag() ) {
            break;
        }
        --left;
        try {
            DoAccept( batch[left] );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to DoAccept reflector connection: " << WhatOfCaughtException() );
        }
    }
    while ( left > 0 ) {
        --left;
        ShutdownConnection( batch[left] );
    }
}

Potential<unsigned> MessageReflector::FindSlot( PackedClientAddress const& key ) const {
    auto const found = m_keyIndex.find( IndexEntry( key, 0 ) );
    if ( found == m_keyIndex.end() ) {
        return Potential<unsigned>();
    }
    return Potential<unsigned>( found->second );
}

bool MessageReflector::FindOrCreateSlot( PackedClientAddress const& key,
                                         PackedClientAddress const& address ) {
    {
        ReadLock const lock = LockForReading( *m_slotLock );
        if ( FindSlot( key ).Exists() ) {
            return true;
        }
    }
    WriteLock const lock = LockForWriting( *m_slotLock );
    if ( FindSlot( key ).Exists() ) {
        return true;
    }
    if ( m_rcDataVector.size() >= m_slotLimit.load() ) {
        return false;
    }
    Owned<Mutex*, DisposeByDeleting> mutex = m_threadModel.NewMutex( true );
    KORVEL_ASSERT( mutex.Get() != nullptr );
    unsigned const position = Narrow<unsigned>( m_rcDataVector.size() );
    m_rcDataVector.emplace_back( std::move( mutex ), address );
    try {
        m_keyIndex.push_back( IndexEntry( key, position ) );
    } catch ( ... ) {
        m_rcDataVector.pop_back();
        throw;
    }
    if ( m_keyIndex.size() - m_keyIndex.sorted_count() > kUnsortedIndexLimit ) {
        m_keyIndex.sort_unique();
    }
    return true;
}

void MessageReflector::DoAccept( ReflectionConnection* taken ) {
    std::unique_ptr<ReflectionConnection> connection( taken );
    if ( !connection ) {
        return;
    }
    ClientAddress const sendAddress = connection->Endpoint().GetSendAddress();
    std::uint32_t const isolated = m_config.IsIsolatedAddress( sendAddress ) ? 1 : 0;
    PackedClientAddress const key = ReflectionConnectionKey( sendAddress );
    if ( !FindOrCreateSlot( key, PackedClientAddress( sendAddress ) ) ) {
        m_slotDrops.fetch_add( 1 );
        KORVEL_LOG( 60, "Reflector slots are full, connection shut down: "
                            << sendAddress.ToString() );
        return;
    }
    std::uint32_t const now = SecondsSinceCreation();
    ReflectionConnection* previous = nullptr;
    {
        // The socket lock is taken under the slot lock, as the passes take it, so that a reset
        // cannot discard the lock between finding and taking it.
        ReadLock const slotLock = LockForReading( *m_slotLock );
        Potential<unsigned> const found = FindSlot( key );
        if ( !found.Exists() ) {
            // The slots were discarded meanwhile; the connection is shut down.
            return;
        }
        unsigned const rcIndex = found.Get();
        KORVEL_ASSERT( rcIndex < m_rcDataVector.size() );
        ReflectionConnectionData& slot = m_rcDataVector[rcIndex];
        Mutex* const socketMutex = slot.m_mutexPtr.Get();
        KORVEL_ASSERT( socketMutex != NULL );
        MutexLock const socketLock = LockMutex( *socketMutex );
        KORVEL_LOG( 90,
                    "AcceptReflector: socket lock acquired for address==" << sendAddress.ToString() );
        previous = slot.connection.exchange( connection.release() );
        slot.connectionTime.exchange( now );
        slot.lastKeepAliveTime.exchange( now );
        slot.isolated.exchange( isolated );
    }
    KORVEL_LOG( 90,
                "AcceptReflector: release socket lock for address==" << sendAddress.ToString() );
    ShutdownConnection( previous );
}

void MessageReflector::ShutdownConnection( ReflectionConnection* connection ) {
    delete connection;
}

// ---- Passes ----

void MessageReflector::SendKeepAlivesCallback( NetworkConfig const& config,
                                               GetterFunc<unsigned> const& minimumInterval,
                                               GetterFunc<unsigned> const& registrationsPerPass,
                                               StopInterface& stop ) {
    SendKeepAlives( config.GetKeepAliveTTL(), config.GetKeepAliveHopsPerReport(),
                    config.GetKeepAliveInterval(), config.GetKeepAliveInitialTimeout(),
                    config.GetKeepAliveTimeoutPerHop(),
                    TimeDifference( double( minimumInterval() ) ), registrationsPerPass(), stop );
}

void MessageReflector::SendIsolatedCallback( NetworkConfig const& config,
                                             GetterFunc<TimeDifference> const& minimumInterval,
                                             GetterFunc<unsigned> const& registrationsPerPass,
                                             StopInterface& stop ) {
    SendIsolated( config.GetKeepAliveTTL(), config.GetKeepAliveHopsPerReport(),
                  config.GetKeepAliveInterval(), config.GetKeepAliveInitialTimeout(),
                  config.GetKeepAliveTimeoutPerHop(), minimumInterval(), registrationsPerPass(),
                  stop );
}

void MessageReflector::SendKeepAlives( unsigned ttl,
                                       unsigned hopsPerReport,
                                       TimeDifference interval,
                                       TimeDifference,
                                       TimeDifference,
                                       TimeDifference minimumServerHashInterval,
                                       unsigned serverHashesPerPass,
                                       StopInterface& stop ) {
    RunPass( false,
             PassParameters{ ttl, hopsPerReport, interval, minimumServerHashInterval,
                             serverHashesPerPass },
             m_keepAliveIndex, stop );
}

void MessageReflector::SendIsolated( unsigned ttl,
                                     unsigned hopsPerReport,
                                     TimeDifference interval,
                                     TimeDifference,
                                     TimeDifference,
                                     TimeDifference minimumServerHashInterval,
                                     unsigned serverHashesPerPass,
                                     StopInterface& stop ) {
    RunPass( true,
             PassParameters{ ttl, hopsPerReport, interval, minimumServerHashInterval,
                             serverHashesPerPass },
             m_isolatedIndex, stop );
}

void MessageReflector::RunPass( bool isolatedPass,
                                PassParameters const& parameters,
                                std::atomic<std::uint32_t>& rotationIndex,
                                StopInterface& stop ) {
    ReflectorPassTexts const& t = isolatedPass ? kIsolatedTexts : kKeepAliveTexts;
    if ( stop.IsStopped() || GetStopFlag() ) {
        return;
    }
    DoAccept( m_queue->Flush(), stop );

    // The block holds 64 KiB: on the heap, once per pass.
    ServerHashPair serverHash;
    std::unique_ptr<AuthenticatedBlock> const block = std::make_unique<AuthenticatedBlock>();
    bool const fresh = m_serverHash.Get( serverHash, *block );
    std::uint32_t const now = SecondsSinceCreation();
    if ( fresh ) {
        m_serverHashTime.exchange( now );
    }
    bool const haveServerHash = !block->Block().Data().empty();

    std::uint32_t reflectorCount = 0;
    {
        ReadLock const lock = LockForReading( *m_slotLock );
        reflectorCount = Narrow<std::uint32_t>( m_rcDataVector.size() );
    }
    TimeDifference minimum = parameters.minimumServerHashInterval;
    if ( parameters.serverHashesPerPass != 0 ) {
        TimeDifference const spread( double( reflectorCount / parameters.serverHashesPerPass + 1 ) );
        if ( minimum < spread ) {
            minimum = spread;
        }
    }
    std::uint32_t const minimumInterval = WholeSeconds( minimum );
    // In 64 bits: a period or interval of 4294967295 seconds would make the divisor 0.
    std::uint64_t const period = WholeSeconds( m_config.GetReflectionShutdownPeriod() );
    std::uint64_t const shutdownBudget = reflectorCount / ( period + 1 ) + 1;
    std::uint32_t const intervalSeconds = WholeSeconds( parameters.interval );
    std::uint64_t const keepAlivesPerSec = reflectorCount / ( std::uint64_t( intervalSeconds ) + 1 ) + 1;
    KORVEL_LOG( 30, t.start << rotationIndex.load() << " reflectorCount=" << reflectorCount
                            << " keepAlivesPerSec=" << keepAlivesPerSec );

    std::uint64_t keepAliveCount = 0;
    std::uint64_t shutdownCount = 0;
    unsigned forceRegCount = 0;
    unsigned const ttlField = parameters.ttl <= 1 ? 1 : parameters.ttl - 1;
    TimeDifference const shutdownPeriod = m_config.GetReflectionShutdownPeriod();
    unsigned const maxBytesPerSend = m_config.GetMaxBytesPerSend();

    for ( std::uint32_t visit = 0; visit < reflectorCount;
          ++visit, rotationIndex.exchange( rotationIndex.load() + 1 ) ) {
        if ( GetStopFlag() || stop.IsStopped() ) {
            return;
        }
        if ( keepAliveCount > keepAlivesPerSec ) {
            break;
        }
        ReadLock slotLock = LockForReading( *m_slotLock );
        std::uint32_t position = rotationIndex.load();
        if ( position >= m_rcDataVector.size() ) {
            position = 0;
            rotationIndex.exchange( 0 );
            if ( m_rcDataVector.empty() ) {
                continue;
            }
        }
        ReflectionConnectionData& slot = m_rcDataVector[position];
        if ( ( slot.isolated.load() != 0 ) != isolatedPass ) {
            continue;
        }
        // An empty slot waits for its agent to connect again.
        if ( slot.connection.load() == nullptr ) {
            continue;
        }
        PackedClientAddress const address = slot.address;
        KORVEL_LOG( 90, t.address << address.Unpack().ToString() );

        std::uint32_t const lastServerHash = slot.lastServerHashTime.load();
        bool const serverHashDue =
            haveServerHash && m_serverHashTime.load() > lastServerHash &&
            now - lastServerHash > minimumInterval &&
            ( parameters.serverHashesPerPass == 0 || forceRegCount < parameters.serverHashesPerPass );
        if ( !serverHashDue && now - slot.lastKeepAliveTime.load() < intervalSeconds ) {
            continue;
        }

        Mutex* const socketMutex = slot.m_mutexPtr.Get();
        KORVEL_ASSERT( socketMutex != NULL );
        MutexLock socketLock = LockMutex( *socketMutex );
        KORVEL_LOG( 90, t.socketLock << address.Unpack().ToString() );
        ReflectionConnection* const connection = slot.connection.load();
        std::uint32_t const connectionTime = slot.connectionTime.load();
        if ( connection == nullptr ) {
            socketLock.Reset();
            KORVEL_LOG( 90, t.released << address.Unpack().ToString() );
            continue;
        }
        // The table's read lock stays held across the send: every path takes it before a socket
        // lock, so a reset waiting to write cannot leave a pass and an accept waiting on each other.
        ++keepAliveCount;

        ClientAddress const full = address.Unpack();
        bool sent = false;
        bool remove = false;
        try {
            std::array<std::uint8_t, kMessageBufferSize> buffer;
            SplitRange<std::uint8_t*> out(
                Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
            if ( serverHashDue ) {
                KORVEL_LOG( 40, t.serverHash );
                ++forceRegCount;
                out = out << MessageLabel(
                          SimpleMessageLabel( 1, NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>(),
                                              IntendedForVerificationFromServer() ),
                          full, full );
                out = WriteSignedPair( out, serverHash.first, *block );
            } else {
                out = out << MessageLabel( SimpleMessageLabel( 1, NameOf<KeepAliveMessage>(),
                                                               IntendedForClientControl() ),
                                           full, full );
                KeepAliveMessage keepAlive;
                keepAlive.ttl = ttlField;
                keepAlive.initialTTL = parameters.ttl;
                keepAlive.hopsPerReport = parameters.hopsPerReport;
                keepAlive.hopsFromLeader = 0;
                keepAlive.address = full;
                keepAlive.reverseFlag = false;
                out = FieldOperator<HypothesisProtocol_1, KeepAliveMessage>::Write(
                    out, HypothesisProtocol_1(), keepAlive );
            }
            DatagramToStreamAdapter writer( maxBytesPerSend );
            writer.Send( connection->Endpoint(), Range<std::uint8_t const*>( out.Fore() ), m_stop );
            sent = true;
            MonotonicTime const accepted = m_created + TimeDifference( double( connectionTime ) );
            if ( m_clock.NowMonotonic() - accepted > shutdownPeriod &&
                 shutdownCount < shutdownBudget ) {
                KORVEL_LOG( 40, t.periodic );
                ++shutdownCount;
                remove = true;
            }
            KORVEL_LOG( 30, t.sent << full.ToString() );
        } catch ( ... ) {
            KORVEL_LOG( 10, t.failed << full.ToString() << " - " << WhatOfCaughtException() );
            ++shutdownCount;
            remove = true;
        }

        // Only a connection taken out of its slot here is shut down here: one still in a
        // discarded slot belongs to the reset.
        ReflectionConnection* removed = nullptr;
        if ( position < m_rcDataVector.size() ) {
            Potential<unsigned> found;
            if ( m_rcDataVector[position].address == address ) {
                found = Potential<unsigned>( position );
            } else {
                found = FindSlot( ReflectionConnectionKey( full ) );
            }
            if ( found.Exists() ) {
                unsigned const origIndex = found.Get();
                KORVEL_ASSERT( origIndex < m_rcDataVector.size() );
                ReflectionConnectionData& current = m_rcDataVector[origIndex];
                if ( sent ) {
                    ( serverHashDue ? current.lastServerHashTime : current.lastKeepAliveTime )
                        .store( now );
                    std::atomic_thread_fence( std::memory_order_seq_cst );
                }
                if ( remove ) {
                    KORVEL_LOG( 90, t.remove << full.ToString() );
                    ReflectionConnection* expected = connection;
                    if ( current.connection.compare_exchange_strong( expected, nullptr ) ) {
                        current.connectionTime.store( now );
                        std::atomic_thread_fence( std::memory_order_seq_cst );
                        removed = connection;
                    } else {
                        KORVEL_LOG( 40, t.mismatch << full.ToString() );
                    }
                }
            }
        }
        socketLock.Reset();
        KORVEL_LOG( 90, t.released << full.ToString() );
        slotLock.Reset();
        ShutdownConnection( removed );
    }
    KORVEL_LOG( 30, t.end << rotationIndex.load() << " forceRegCount=" << forceRegCount
                          << " shutdownCount=" << shutdownCount
                          << " keepAliveCount=" << keepAliveCount );
}

// ---- Stopping and resetting ----

void MessageReflector::StopReflection() {
    SetStopFlag( true );
    ReadLock const lock = LockForReading( *m_slotLock );
    for ( ReflectionConnectionData& slot : m_rcDataVector ) {
        if ( slot.m_mutexPtr.Get() == nullptr ) {
            continue;
        }
        MutexLock const socketLock = LockMutex( *slot.m_mutexPtr );
        KORVEL_LOG( 90, "StopReflection: socket lock aquired for " << slot.address.Unpack().ToString() );
        ShutdownConnection( slot.connection.exchange( nullptr ) );
    }
}

void MessageReflector::ResetReflection() {
    std::vector<ReflectionConnectionData> taken;
    {
        WriteLock const lock = LockForWriting( *m_slotLock );
        taken.swap( m_rcDataVector );
        m_keyIndex.clear();
    }
    for ( ReflectionConnectionData& slot : taken ) {
        if ( slot.m_mutexPtr.Get() != nullptr ) {
            // A pass still sending on the slot holds its socket lock; the lock outlives that send.
            MutexLock const wait = LockMutex( *slot.m_mutexPtr );
        }
        ShutdownConnection( slot.connection.exchange( nullptr ) );
    }
    taken.clear();
    SetStopFlag( false );
}

// ---- The rest ----

bool MessageReflector::Forward( MessageLabel const& label,
                                Range<std::uint8_t const*> bytes,
                                MessageEndpoint& ) {
    RegisteredNameBase const* keepAlive =
        RegisteredName<PortableTypeNameNamespace>::Registry().Lookup( "KeepAliveMessage" );
    if ( keepAlive == nullptr ) {
        keepAlive = &NameOf<KeepAliveMessage>();
    }
    if ( label.label.Code() != ( keepAlive->Number() ^ IntendedForClientControl().Number() ) ) {
        return false;
    }
    KORVEL_LOG( 60, "KeepAlive=" << HexEncode( bytes ) );
    return true;
}

unsigned MessageReflector::GetSlotCount() const {
    ReadLock const lock = LockForReading( *m_slotLock );
    return Narrow<unsigned>( m_rcDataVector.size() );
}

unsigned MessageReflector::GetConnectionCount() const {
    ReadLock const lock = LockForReading( *m_slotLock );
    unsigned count = 0;
    for ( ReflectionConnectionData const& slot : m_rcDataVector ) {
        count += slot.connection.load() != nullptr ? 1 : 0;
    }
    return count;
}

unsigned MessageReflector::GetQueuedCount() const {
    return m_queue->Count();
}

void MessageReflector::GetDiagnostics( ServerDiagnosticData& data ) const {
    data.AddKeyValue( "Reflection Slots", GetSlotCount() );
    data.AddKeyValue( "Reflection Connections", GetConnectionCount() );
    data.AddKeyValue( "Reflection Queued", GetQueuedCount() );
    data.AddKeyValue( "Reflection Queue Drops", static_cast<unsigned long>( GetQueueDropCount() ) );
    data.AddKeyValue( "Reflection Slot Drops", static_cast<unsigned long>( GetSlotDropCount() ) );
}
