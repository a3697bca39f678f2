// IOCPStreamPump.h - the server engine's stream pump, its read operation, and the process-wide
// lists that recycle read operations.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/EngineSocket.h"
#include "Network/IOCP.h"
#include "Network/StreamMessageEndpoint.h"
#include "Network/StreamPump.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/RuntimeForward.h"

class IOCPStreamPump;

// The pump holds no read operation (it was stopped and cleaned).
class IOCPPumpHasBeenStopped : public BasicException {};

// Keeps exactly one read outstanding on the connection of its pump. The back end posts it when
// the connection has something to read (or has failed); Run then reads what is there into a
// buffer of the worker thread, hands it to the pump's stream and asks for the next read, so an
// idle connection holds no receive buffer. The operation outlives connections and pumps: it is
// detached from its pump before the pump reuses or frees it, and a completion that finds it
// detached touches nothing but the operation.
//
// The pending count says whether a read is outstanding; it falls as the very last step of Run,
// so whoever sees 0 may reuse or free the operation.
class EngineReadUntilClosedOp : public IOCPOperation, public ReadUntilClosedOp {
public:
    // What one read of a ready connection gave: bytes with error 0 and no would-block; 0 bytes
    // without error means that the peer has closed.
    struct ReadResult {
        std::size_t bytes = 0;
        unsigned errorCode = 0;
        bool wouldBlock = false;
    };

    // The worker's buffer holds this much of one read.
    static constexpr std::size_t kReceiveBufferSize = 65530;

    explicit EngineReadUntilClosedOp( IOCPStreamPump* pump );
    // Disposes of the socket and deletes the endpoint.
    ~EngineReadUntilClosedOp() override;

    EngineReadUntilClosedOp( EngineReadUntilClosedOp const& ) = delete;
    EngineReadUntilClosedOp& operator=( EngineReadUntilClosedOp const& ) = delete;

    void Run( IOCPSharedData& shared, unsigned bytes, unsigned errorCode ) override;

    bool IsStopped() const override { return GetStopFlag(); }

    void SetLastActiveSecond( unsigned second ) override { m_lastActiveSecond.exchange( second ); }

    unsigned GetLastActiveSecond() const { return m_lastActiveSecond.load(); }

    // Counts the read as outstanding and hands it to the back end; on failure the count is
    // restored and the exception passes on.
    void PostReceive();

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint();
    void SetStreamEndpoint( Owned<StreamMessageEndpoint*, DisposeByDeleting> endpoint );
    void DetachSharedEndpoint();

    IOCPStreamSocket* GetSocketPtr() const { return m_socket.load(); }

    // The socket must be an engine socket (a failed check otherwise).
    void SetSocket( OwnedStreamSocket socket );
    OwnedStreamSocket TakeSocket();
    // Detaches the shared endpoint, then shuts the socket down through its disposer.
    void DestroySocket();
    void Reset( IOCPStreamPump* pump );
    bool HasBeenClosed() const;
    unsigned GetSocketSequenceNumber() const;

    IOCPStreamPump* GetPumpPtr() const { return m_pump.load(); }

    // Detaching (null) returns only once no completion uses the old pump any more.
    void SetPumpPtr( IOCPStreamPump* pump );

    void IncrementPendingCount() { m_pendingCount.fetch_add( 1 ); }

    // Returns the count before; never goes below 0.
    unsigned DecrementPendingCount();

    unsigned GetPendingCount() const { return m_pendingCount.load(); }

    void SetStopFlag( bool on ) { m_stopFlag.exchange( on ? 1 : 0 ); }

    bool GetStopFlag() const { return m_stopFlag.load() != 0; }

protected:
    // The back end's part of PostReceive: queue the read on the socket.
    virtual void DoPostReceive() = 0;
    // Reads without blocking what the connection has ready, at most the buffer.
    virtual ReadResult ReadReady( Range<std::uint8_t*> buffer ) = 0;

private:
    // Runs the function on the pump unless the operation is detached; the pump is not let go
    // while the function runs. False when detached.
    template <typename Function>
    bool WithPump( Function const& function );
    enum class Outcome { Keep, Close, NotOurs };

    // The steps of Run that may throw.
    Outcome Receive( IOCPStreamSocket& socket, unsigned errorCode, int& result );
    // Shuts the socket down through its disposer, if it still serves this connection.
    void ReleaseSocket( IOCPStreamSocket* socket );

    std::atomic<IOCPStreamPump*> m_pump;
    // Completions inside WithPump; detaching waits for them.
    std::atomic<unsigned> m_pumpUsers;
    std::atomic<unsigned> m_pendingCount;
    std::atomic<std::uint32_t> m_stopFlag;
    std::atomic<unsigned> m_lastActiveSecond;
    Owned<StreamMessageEndpoint*, DisposeByDeleting> m_endpoint;
    std::atomic<IOCPStreamSocket*> m_socket;
    std::atomic<std::uint32_t> m_socketSequence;
};

// Drives one accepted connection at a time on the engine's workers and is reused for the next;
// the stream pump factory pools pumps. Every operation may be called from any thread. Lock order:
// the operation lock, then the stream lock; completions take only the stream lock.
class IOCPStreamPump : public StreamPump {
public:
    IOCPStreamPump( ThreadModel& threadModel, Clock& clock );
    // Releases the configuration, the locks and the stream; the derived pump's destructor has
    // called Clean, so no operation is left.
    ~IOCPStreamPump() override;

    IOCPStreamPump( IOCPStreamPump const& ) = delete;
    IOCPStreamPump& operator=( IOCPStreamPump const& ) = delete;

    // Installs a read operation; the derived pump's constructor calls it.
    void Init();
    // Detaches the configuration and stops, releasing the operation; for destruction.
    void Clean();

    // Needs an engine socket and an idle operation; on failure the caller keeps the socket.
    void Start( OwnedStreamSocket socket,
                SocketAddress const& client,
                TimeDifference const& inactivity,
                std::shared_ptr<Stream> stream ) override;
    SocketAddress GetClientAddress() override;
    void SetClientAddress( SocketAddress const& address ) override;
    void Stop() override;
    bool IsStoppedFlag() override;
    bool HasBeenClosed() override;
    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override;
    TimeDifference GetInactivityTimeout() const override;
    void SetInactivityTimeout( TimeDifference const& timeout ) override;
    std::shared_ptr<StreamPumpConfig> GetSharedConfig() override;

    std::shared_ptr<Stream> SetStream( std::shared_ptr<Stream> stream );
    std::shared_ptr<Stream> GetStream();
    std::shared_ptr<Stream> ResetStream();
    // No receive, send or stop for more than twice the inactivity time-out; the first call on
    // a connection without recorded activity starts the count.
    bool IsInactive( MonotonicTime now );
    void InitiateStop();
    void StopBy( MonotonicTime deadline );
    void CloseStream( MonotonicTime deadline );
    EngineReadUntilClosedOp* ResetReadUntilClosedPointer( EngineReadUntilClosedOp* op );

    void SetStartPendingFlag( bool on ) { m_startPending.exchange( on ? 1 : 0 ); }

    bool GetStartPendingFlag() const { return m_startPending.load() != 0; }

    Clock& GetClock() const { return m_clock; }

    ThreadModel& GetThreadModel() const { return m_threadModel; }

    // The back end's read operation, attached to this pump.
    virtual EngineReadUntilClosedOp* NewReadUntilClosedOp() = 0;

private:
    ThreadModel& m_threadModel;
    Clock& m_clock;
    SocketAddress m_client;
    std::shared_ptr<Stream> m_stream;
    std::atomic<unsigned> m_inactivitySeconds;
    std::atomic<std::uint32_t> m_startPending;
    Owned<Mutex*, DisposeByDeleting> m_streamLock;
    EngineReadUntilClosedOp* m_op;
    Owned<Mutex*, DisposeByDeleting> m_opLock;
    std::shared_ptr<SharedStreamPumpConfig> m_sharedConfig;
};

// Whether released read operations are kept for reuse (off at start-up).
void SetRecycleReadUntilClosedOpsFlag( bool on );
bool GetRecycleReadUntilClosedOpsFlag();
// A reused operation when recycling is on and one is free, else a new one of the pump.
EngineReadUntilClosedOp* GetFreeReadUntilClosedOp( IOCPStreamPump* pump );
// Reset and kept when recycling is on, else deleted. Only for an operation without a read
// outstanding.
void AddToFreeReadUntilClosedOps( EngineReadUntilClosedOp* op );
// Parks an operation whose read is still outstanding.
void AddToStreamPumpGarbage( EngineReadUntilClosedOp* op );
// Releases every parked operation whose read has completed; the time and age do not matter.
void CollectStreamPumpGarbage( MonotonicTime now, TimeDifference age );
// The same with every failure logged and swallowed.
void DoCollectStreamPumpGarbage( MonotonicTime now, TimeDifference age, StopInterface& stop );
// The periodic job's function.
void DoCollectStreamPumpGarbageCallback( Clock const& clock,
                                         std::function<TimeDifference()> const& age,
                                         StopInterface& stop );
unsigned GetFreeReadUntilClosedOpCount();
unsigned GetStreamPumpGarbageCount();
