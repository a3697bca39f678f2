// MessageReflector.h - the server's end of reflection connections: agents whose peers went quiet
// keep hearing keep-alives from the server, and learn from its hash message that content changed.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Foundation/Miscellany.h"
#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Foundation/Range.h"
#include "Foundation/SortedVector.h"
#include "Messages/MessageDemultiplexer.h"
#include "Network/ClientAddress.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"

class AuthenticatedBlock;
class Clock;
class MessageEndpoint;
class MessageLabel;
class Mutex;
class Network;
class NetworkConfig;
class ReadWriteLock;
class ServerDiagnosticData;
class ServerHashMessageClear;
class ServerHashMessageSigned;
class StopInterface;
class ThreadModel;
template <typename T>
class GetterFunc;
template <typename T>
class UnixInterlockedListOfPtrs;

// The reflector's source of the server hash message.
class GetServerHashMessageInterface {
public:
    virtual ~GetServerHashMessageInterface() = default;

    // Fills both with the current message when one exists; true only when that message is new
    // since the previous call.
    virtual bool Get( std::pair<ServerHashMessageClear, ServerHashMessageSigned>& message,
                      AuthenticatedBlock& block ) = 0;
};

// A client address in its self-describing wire form: a fifth of the size of a ClientAddress,
// which counts with a slot and an index entry per agent. Ordered by its bytes.
class PackedClientAddress {
public:
    PackedClientAddress() = default;
    explicit PackedClientAddress( ClientAddress const& address );

    ClientAddress Unpack() const;

    friend bool operator==( PackedClientAddress const& a, PackedClientAddress const& b );
    friend bool operator<( PackedClientAddress const& a, PackedClientAddress const& b );

private:
    // Two family codes and two bodies of at most 28 bytes.
    std::array<std::uint8_t, 60> m_bytes{};
    std::uint8_t m_size = 0;
};

// The key of an agent: its send address and NAT address with both ports 0, so that all of an
// agent's connections, whatever their source ports, share one slot.
PackedClientAddress ReflectionConnectionKey( ClientAddress const& sendAddress );

// One agent's connection; destroying it shuts the connection down.
class ReflectionConnection {
public:
    explicit ReflectionConnection( std::shared_ptr<MessageEndpoint> endpoint )
        : m_endpoint( std::move( endpoint ) ) {}

    ~ReflectionConnection();

    ReflectionConnection( ReflectionConnection const& ) = delete;
    ReflectionConnection& operator=( ReflectionConnection const& ) = delete;

    MessageEndpoint& Endpoint() const { return *m_endpoint; }

private:
    std::shared_ptr<MessageEndpoint> m_endpoint;
};

// Takes over the connections on which agents ask for reflection and keeps at most one per
// agent (address and NAT address, ports aside) in a slot of its own. Two passes, run as periodic
// jobs on two threads, serve the slots of ordinary and of isolated agents: each visits about a
// keep-alive interval's share of the slots, sends a keep-alive or, when the server's content
// changed, the server hash message, and closes a few connections older than the reflection
// shutdown period. Connection threads only queue (a lock-free push); all bookkeeping happens on
// the pass threads. What agents feed is bounded: the queue and the number of slots, each with a
// drop counter in the diagnostics. Locks: the slot lock is shared for lookups and slot updates,
// exclusive to add a slot or discard them all; a slot's socket lock, which serialises sends on
// and replacements of its connection, is taken only under the shared slot lock (a pass takes
// that again after its send while still holding the socket lock), and the exclusive slot lock
// is never requested while holding a socket lock.
class MessageReflector : public ReflectionMessageHandler {
public:
    // Agents with a slot until the next reset: twice the largest deployment served.
    static constexpr unsigned kDefaultSlotLimit = 500000;
    // Connections that may wait for the next pass; beyond it they are shut down and counted.
    // After a reset every agent may come back within one pass.
    static constexpr unsigned kDefaultQueueLimit = kDefaultSlotLimit;
    // Appended index entries beyond which the index is sorted again.
    static constexpr std::size_t kUnsortedIndexLimit = 100;
    static constexpr std::size_t kMessageBufferSize = 8192;

    MessageReflector( Clock& clock,
                      ThreadModel& threadModel,
                      Network& network,
                      NetworkConfig& config,
                      GetServerHashMessageInterface& serverHash,
                      StopInterface& stop );
    ~MessageReflector() override;

    MessageReflector( MessageReflector const& ) = delete;
    MessageReflector& operator=( MessageReflector const& ) = delete;

    // The connection's own send address keys it; the announced address is not checked.
    bool RequireDestinationToMatchSendAddress() override { return false; }

    // Queues the connection for the next pass; StopException while stopped. On the thread of
    // the connection that delivered the request.
    void AcceptReflectionEndpoint( std::shared_ptr<MessageEndpoint> endpoint,
                                   std::shared_ptr<DatagramAckReceiver> receiver,
                                   ClientAddress address ) override;

    // Enter queued connections into their slots; each takes ownership of its connections.
    void DoAccept( ReflectionConnection* connection );
    void DoAccept( std::vector<ReflectionConnection*> const& batch, StopInterface& stop );

    void SendKeepAlivesCallback( NetworkConfig const& config,
                                 GetterFunc<unsigned> const& minimumInterval,
                                 GetterFunc<unsigned> const& registrationsPerPass,
                                 StopInterface& stop );
    void SendIsolatedCallback( NetworkConfig const& config,
                               GetterFunc<TimeDifference> const& minimumInterval,
                               GetterFunc<unsigned> const& registrationsPerPass,
                               StopInterface& stop );

    // The passes; serverHashesPerPass 0 means no limit. The initial time-out and the time-out
    // per hop take no part.
    void SendKeepAlives( unsigned ttl,
                         unsigned hopsPerReport,
                         TimeDifference interval,
                         TimeDifference initialTimeout,
                         TimeDifference timeoutPerHop,
                         TimeDifference minimumServerHashInterval,
                         unsigned serverHashesPerPass,
                         StopInterface& stop );
    void SendIsolated( unsigned ttl,
                       unsigned hopsPerReport,
                       TimeDifference interval,
                       TimeDifference initialTimeout,
                       TimeDifference timeoutPerHop,
                       TimeDifference minimumServerHashInterval,
                       unsigned serverHashesPerPass,
                       StopInterface& stop );

    // Destroys the connection, which shuts it down; nothing for null.
    static void ShutdownConnection( ReflectionConnection* connection );

    // Sets the stop flag and takes every slot's connection away, shutting it down.
    void StopReflection();
    // Discards every slot, then clears the stop flag.
    void ResetReflection();

    void SetStopFlag( bool stop );
    bool GetStopFlag() const;

    void SetInactivityTimeout( TimeDifference const& timeout ) { m_inactivityTimeout = timeout; }

    // True, logging the bytes, for a client-control keep-alive; sends nothing.
    bool Forward( MessageLabel const& label,
                  Range<std::uint8_t const*> bytes,
                  MessageEndpoint& endpoint );

    // Changing the bounds affects what arrives afterwards.
    void SetQueueLimit( unsigned limit ) { m_queueLimit.store( limit ); }

    void SetSlotLimit( unsigned limit ) { m_slotLimit.store( limit ); }

    void GetDiagnostics( ServerDiagnosticData& data ) const;

    unsigned GetSlotCount() const;
    // Slots that hold a connection now.
    unsigned GetConnectionCount() const;
    unsigned GetQueuedCount() const;

    std::uint64_t GetQueueDropCount() const { return m_queueDrops.load(); }

    std::uint64_t GetSlotDropCount() const { return m_slotDrops.load(); }

private:
    // One agent's slot. Moved only while the vector grows, under the exclusive slot lock.
    struct ReflectionConnectionData {
        ReflectionConnectionData( Owned<Mutex*, DisposeByDeleting> mutex,
                                  PackedClientAddress const& address );
        ReflectionConnectionData( ReflectionConnectionData&& other ) noexcept;
        ReflectionConnectionData& operator=( ReflectionConnectionData&& ) = delete;

        // Recursive; owned; kept at one address while the vector moves the slot.
        Owned<Mutex*, DisposeByDeleting> m_mutexPtr;
        // The connection that created the slot, ports kept.
        PackedClientAddress address;
        std::atomic<ReflectionConnection*> connection{ nullptr };
        // Seconds since the reflector was made.
        std::atomic<std::uint32_t> connectionTime{ 0 };
        std::atomic<std::uint32_t> lastKeepAliveTime{ 0 };
        std::atomic<std::uint32_t> lastServerHashTime{ 0 };
        std::atomic<std::uint32_t> isolated{ 0 };
    };

    using IndexEntry = std::pair<PackedClientAddress, unsigned>;
    using KeyIndex =
        SortedVector<IndexEntry, CompareFirst<IndexEntry, std::less<PackedClientAddress>>>;

    struct PassParameters {
        unsigned ttl;
        unsigned hopsPerReport;
        TimeDifference interval;
        TimeDifference minimumServerHashInterval;
        unsigned serverHashesPerPass;
    };

    void RunPass( bool isolatedPass,
                  PassParameters const& parameters,
                  std::atomic<std::uint32_t>& rotationIndex,
                  StopInterface& stop );
    // The slot position of the key, or none; under the slot lock.
    Potential<unsigned> FindSlot( PackedClientAddress const& key ) const;
    // The slot of the key, made if missing; false when the slot bound refuses it.
    bool FindOrCreateSlot( PackedClientAddress const& key, PackedClientAddress const& address );
    std::uint32_t SecondsSinceCreation() const;

    Clock& m_clock;
    ThreadModel& m_threadModel;
    Network& m_network;
    NetworkConfig& m_config;
    GetServerHashMessageInterface& m_serverHash;
    StopInterface& m_stop;
    TimeDifference m_inactivityTimeout;
    std::atomic<std::uint32_t> m_stopFlag{ 0 };
    Owned<ReadWriteLock*, DisposeByDeleting> m_slotLock;
    KeyIndex m_keyIndex;
    std::vector<ReflectionConnectionData> m_rcDataVector;
    MonotonicTime m_created;
    std::unique_ptr<UnixInterlockedListOfPtrs<ReflectionConnection>> m_queue;
    std::atomic<std::uint32_t> m_keepAliveIndex{ 0 };
    std::atomic<std::uint32_t> m_isolatedIndex{ 0 };
    std::atomic<std::uint32_t> m_serverHashTime{ 0 };
    std::atomic<unsigned> m_queueLimit{ kDefaultQueueLimit };
    std::atomic<unsigned> m_slotLimit{ kDefaultSlotLimit };
    std::atomic<std::uint64_t> m_queueDrops{ 0 };
    std::atomic<std::uint64_t> m_slotDrops{ 0 };
};
