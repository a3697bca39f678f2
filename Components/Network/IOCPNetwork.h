// IOCPNetwork.h - the server's network over the completion engine: its socket lists, the pool of
// send operations, the per-subnet throttle lists and their threads, start, pause and stop.

#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Network/EngineStreamSocket.h"
#include "Network/Network.h"
#include "Network/RecyclablePool.h"
#include "Network/ThrottleThread.h"
#include "Runtime/RuntimeForward.h"

class ServerDiagnosticData;
class SubnetThrottles;

// A socket owes each connection at most this many send operations on their way.
constexpr unsigned kDefaultSocketSendOpPendingLimit = 64;
// What one socket's buffer of waiting sends may hold, in bytes of send operations.
constexpr std::uint64_t kSocketSendOpBufferBytes = 4 * 1024 * 1024;

// The send operations a machine of that much memory affords: an eighth of it, each operation
// costing its buffer and its bookkeeping; at least 1024. A network's allocation limit never
// exceeds it for the machine it runs on, and a configured 0 (no limit) means it.
unsigned SendOpAllocLimitForMemory( std::uint64_t memoryBytes, unsigned maxBytesPerSend );

// The server's Network on the completion engine. It keeps its stream sockets for reuse on
// lock-free lists, lends send operations from a lock-free pool under an allocation limit (a
// soft limit shrinks the pool as operations come back), and paces sending per subnet: with
// throttling on, a send waits on its throttle's list until that throttle's thread sends it,
// oldest first, at the throttle's rate; one that waited longer than the throttle's buffered
// time is given back unsent. Throttle threads sleep until work arrives.
//
// Init, Start, Resume, Stop and Clean are called by one owner thread and never overlap; all
// else may be called from any thread. The back end implements making sockets, pumps, send
// operations and the engine.
class IOCPNetwork : public Network {
public:
    IOCPNetwork( unsigned maxBytesPerSend,
                 Clock& clock,
                 ThreadModel& threadModel,
                 unsigned seed,
                 unsigned acceptFailureTimeoutSeconds,
                 unsigned sendOpAllocLimit,
                 unsigned socketSendOpPendingLimit,
                 std::string const& throttleFilePath,
                 unsigned bytesPerSecondLimit,
                 unsigned bufferedTimeLimitSeconds,
                 unsigned sleepThresholdMilliseconds,
                 StopInterface& stop );
    ~IOCPNetwork() override;

    IOCPNetwork( IOCPNetwork const& ) = delete;
    IOCPNetwork& operator=( IOCPNetwork const& ) = delete;

    SocketAddress TextToSocketAddress( Text<UTF8> text ) override;
    SocketAddress IP6ToSocketAddress( IP6PortAddress const& address ) override;

    // Makes the engine, loads the throttle file (a failure is logged) and makes the throttle
    // threads; the back end's constructor calls it.
    void Init();
    void Start();
    void Resume();
    // Closes every socket, then pauses (keeping the throttle threads) or stops the engine.
    void Stop( bool pause );
    // The first step of the back end's destructor.
    void Clean();

    bool IsIOCPRunning() const;
    void SetConcurrency( unsigned concurrency,
                         unsigned threadCount,
                         unsigned threadResetInterval,
                         unsigned queueCompletionTimeout,
                         unsigned maxThreadCount,
                         unsigned eventsPerEPollWait,
                         unsigned epollWaitTimeout,
                         unsigned epollWaitThreadCount,
                         unsigned pendingSocketThreadCount );
    void MaintainThreads();
    void GetDiagnostics( ServerDiagnosticData& data );

    UnixInterlockedListOfPtrs<EngineStreamSocket>& GetAcceptReadySockets(
        unsigned short const& family );
    UnixInterlockedListOfPtrs<EngineStreamSocket>& GetAcceptFailedSockets(
        unsigned short const& family );

    UnixInterlockedListOfPtrs<EngineStreamSocket>& GetConnectReadySockets() {
        return m_connectReady;
    }

    UnixInterlockedListOfPtrs<EngineStreamSocket>& GetAllSockets() { return m_sockets; }

    UnixInterlockedListOfPtrs<EngineStreamSocket>& GetClosedSockets() { return m_closed; }

    bool SetClosingAllSocketsFlag( bool on ) { return m_closingAllSockets.exchange( on ); }

    bool GetClosingAllSocketsFlag() const { return m_closingAllSockets.load(); }

    // Ignored while all sockets are being closed.
    void AddAcceptReadyStreamSocket( EngineStreamSocket* socket );
    void AddConnectReadyStreamSocket( EngineStreamSocket* socket );
    EngineStreamSocket* GetAcceptReadyStreamSocket( unsigned short const& family );
    // A socket connecting to the destination from the local address; the flag is not used.
    EngineStreamSocket* GetConnectReadyStreamSocket( SocketAddress const& destination,
                                                     SocketAddress const& local,
                                                     bool,
                                                     TimeDifference timeout );

    // Send operations.
    SendOp* GetReadySendOp( EngineStreamSocket* socket );
    void AddReadySendOp( SendOp* op );
    void PushSendOp( SendOp* op, unsigned throttleIndex );
    std::vector<SendOp*> FlushSendOpBuffer( unsigned throttleIndex );
    // One pass of throttle i's thread: sends what waits on its list, oldest first, paced.
    void PostThrottledSendOps( unsigned throttleIndex, StopInterface& stop );
    void ResetThrottleThreads( unsigned count );
    // Reloads the throttles; what waited on the old lists is given back unsent.
    void LoadThrottleSubnets( std::string const& path, StopInterface& stop );

    void SetSendOpSoftLimit( unsigned limit ) { m_sendOpSoftLimit.exchange( limit ); }

    unsigned GetSendOpSoftLimit() const { return m_sendOpSoftLimit.load(); }

    void SetThrottleDisabledFlag( bool on ) { m_throttleDisabled.exchange( on ? 1 : 0 ); }

    bool GetThrottleDisabledFlag() const { return m_throttleDisabled.load() != 0; }

    unsigned GetThrottleIndex( SocketAddress const& address );

    unsigned GetMaxBytesPerSend() const { return m_maxBytesPerSend; }

    unsigned GetSocketSendOpPendingLimit() const { return m_socketSendOpPendingLimit; }

    // Send operations one socket may keep waiting in its buffer; the default holds 4 MiB.
    unsigned GetSocketSendOpBufferLimit() const { return m_socketSendOpBufferLimit.load(); }

    void SetSocketSendOpBufferLimit( unsigned limit ) {
        m_socketSendOpBufferLimit.exchange( limit );
    }

    unsigned GetSeed() const { return m_seed; }

    unsigned GetAcceptFailureTimeoutSeconds() const { return m_acceptFailureTimeoutSeconds; }

    unsigned GetAllocatedSendOpCount() const { return m_allocatedSendOpCount.load(); }

    int GetPendingSendOpCount() const { return m_pendingSendOpCount.load(); }

    unsigned GetReadySendOpCount() const { return m_readySendOps.Count(); }

    std::size_t GetThrottleThreadCount() const { return m_throttleThreads.size(); }

    // Null beyond the threads.
    ThrottleThread* GetThrottleThread( std::size_t index ) const;
    std::size_t GetSendOpBufferCountForTesting() const;

    SubnetThrottles& GetThrottles() { return *m_throttles; }

    Clock& GetClock() const { return m_clock; }

    ThreadModel& GetThreadModel() const { return m_threadModel; }

    IOCP* GetIOCP() const { return m_iocp.Get(); }

    virtual IOCP* NewIOCP( ThreadModel& threadModel, unsigned seed ) const = 0;
    virtual void CloseAndReopenSocket( EngineStreamSocket* socket,
                                       unsigned short const& family,
                                       IOCP* engine,
                                       SocketAddress const& local ) = 0;
    // A socket ready to connect: new when socket is null, else built on it.
    virtual EngineStreamSocket* ReopenSocket( EngineStreamSocket* socket,
                                              unsigned short const& family,
                                              IOCP* engine,
                                              SocketAddress const& local ) = 0;
    virtual EngineStreamSocket* DoGetAcceptReadyStreamSocket( unsigned short const& family ) = 0;
    virtual void DoAddAcceptReadyStreamSocket( EngineStreamSocket* socket ) = 0;
    virtual SendOp* NewSendOp( EngineStreamSocket* socket, unsigned size ) = 0;
    virtual void DoAddConnectReadyStreamSocket( EngineStreamSocket* socket ) = 0;

private:
    using SocketList = UnixInterlockedListOfPtrs<EngineStreamSocket>;
    using SendOpList = UnixInterlockedListOfPtrs<SendOp>;

    void CloseAllSockets();
    // Frees the data operations still waiting on throttle lists; markers stay with sockets.
    void DropQueuedSendOps();
    void StartThrottleThreads();
    unsigned ThrottleThreadTarget() const;
    SendOpList& ChooseBuffer( unsigned throttleIndex, char const* line ) const;
    // Back to the socket, or to the pool; the marker of a socket-less operation is left alone.
    void GiveBack( SendOp* op );
    void WakeThrottleThread( unsigned throttleIndex );
    // Starts the disconnect that the marker stands for; failures are logged under who.
    static void PostMarker( SendOp& marker, char const* who );
    void EngineRequired( int line ) const;

    ThreadModel& m_threadModel;
    StopInterface& m_stop;
    Clock& m_clock;
    Owned<IOCP*, DisposeByDeleting> m_iocp;
    unsigned const m_seed;
    SocketList m_acceptReady4;
    SocketList m_acceptReady6;
    SocketList m_acceptFailed4;
    SocketList m_acceptFailed6;
    SocketList m_connectReady;
    SocketList m_sockets;
    SocketList m_closed;
    SendOpList m_readySendOps;
    unsigned const m_maxBytesPerSend;
    std::atomic<bool> m_closingAllSockets;
    unsigned const m_acceptFailureTimeoutSeconds;
    std::atomic<std::uint32_t> m_allocatedSendOpCount;
    std::atomic<std::uint32_t> m_sendOpSoftLimit;
    std::atomic<std::int32_t> m_pendingSendOpCount;
    unsigned const m_allocatedSendOpLimit;
    unsigned const m_socketSendOpPendingLimit;
    std::atomic<std::uint32_t> m_socketSendOpBufferLimit;
    std::atomic<std::uint32_t> m_throttleDisabled;
    std::string const m_throttleFilePath;
    Owned<SubnetThrottles*, DisposeByDeleting> m_throttles;
    std::vector<Owned<ThrottleThread*, DisposeByDeleting>> m_throttleThreads;
    // Guards the vector of throttle lists and of throttle threads, not what they hold: senders
    // share it, reloads and cleaning hold it alone.
    Owned<ReadWriteLock*, DisposeByDeleting> m_sendOpBufferLock;
    std::vector<Owned<SendOpList*, DisposeByDeleting>> m_sendOpBuffers;
    SendOpList m_fallbackSendOpBuffer;
};
