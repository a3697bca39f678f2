// IOCP.h - the epoll back end of the completion engine: edge-triggered readiness queues each
// socket once per burst, pending-socket threads run its next step, workers run what finished.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Network/EventCount.h"
#include "Network/IOCP.h"
#include "Network/Linux/SocketCalls.h"

namespace Linux {

class IOCPSharedData;
struct EPollInstance;

// The second base of every operation of the back end: whoever finishes the operation stores the
// bytes moved and the error code here before posting it, and GetOp hands them to Run.
class IOCPOperation {
public:
    virtual ~IOCPOperation() = default;

    void SetResult( std::uint32_t bytesTransferred, std::uint32_t errorCode ) {
        m_bytesTransferred.store( bytesTransferred, std::memory_order_relaxed );
        m_errorCode.store( errorCode, std::memory_order_relaxed );
    }

    std::uint32_t GetBytesTransferred() const {
        return m_bytesTransferred.load( std::memory_order_relaxed );
    }

    std::uint32_t GetErrorCode() const { return m_errorCode.load( std::memory_order_relaxed ); }

private:
    // The completion queue orders these between the poster and the worker; atomic because the
    // thread sanitizer does not see that queue's own synchronisation.
    std::atomic<std::uint32_t> m_bytesTransferred{ 0 };
    std::atomic<std::uint32_t> m_errorCode{ 0 };
};

// A socket that the back end drives. It is on the pending-socket queue at most once: only the
// caller for which GetAndSetIsPendingFlag() answered false puts it there.
//
// Lifetime: the socket starts with one hold, its owner's. Registration with an epoll instance,
// every entry on the pending-socket queue and every back-end thread at work on it take further
// holds. The owner gives its hold up with ReleaseSelectableSocket() instead of deleting the
// socket; DisposeSelectableSocket() runs once no queue, registration or thread can still reach
// it, on whichever thread dropped the last hold.
class SelectableSocket {
public:
    SelectableSocket() = default;
    SelectableSocket( SelectableSocket const& ) = delete;
    SelectableSocket& operator=( SelectableSocket const& ) = delete;

    // Records the epoll event bits of one event; called on an epoll-wait thread before the
    // pending flag is tested. Must not throw.
    virtual void SetReady( int events ) = 0;
    // Does what it can without blocking and posts each finished operation. True asks to be
    // called again soon (the socket goes back on the queue). May run on two threads at once.
    virtual bool RunNextOp( IOCPSharedData& shared ) = 0;
    virtual SocketDescriptor& GetDescriptor() = 0;

    // Sets the flag and answers whether it was already set.
    bool GetAndSetIsPendingFlag() { return m_pending.exchange( 1 ) != 0; }

    void ClearIsPendingFlag() { m_pending.exchange( 0 ); }

    void ReleaseSelectableSocket() { DropHold(); }

    void AddHold() { m_holds.fetch_add( 1 ); }

    // The last drop disposes of the socket.
    void DropHold();

    unsigned HoldCountForTesting() const { return m_holds.load(); }

protected:
    virtual ~SelectableSocket() = default;

    // Deletes the socket unless a subclass keeps it elsewhere.
    virtual void DisposeSelectableSocket() { delete this; }

private:
    std::atomic<std::uint32_t> m_pending{ 0 };
    std::atomic<std::uint32_t> m_holds{ 1 };
};

// The kinds of socket the back end registers, with their epoll event masks.
enum class SelectableSocketKind : std::uint32_t {
    Listening = EPOLLIN | EPOLLET,
    Stream = EPOLLIN | EPOLLOUT | EPOLLET,
};

// The state of one engine run on epoll: the completion queue and the pending-socket queue
// (lock-free, many producers and many consumers, threads block on them only while empty) and the
// current epoll instance with its threads.
class IOCPSharedData : public ::IOCPSharedData {
public:
    IOCPSharedData( ThreadModel& threadModel,
                    std::shared_ptr<Clock const> clock,
                    unsigned seed,
                    unsigned threadResetInterval,
                    unsigned queueCompletionTimeout,
                    unsigned eventsPerWait,
                    unsigned epollWaitTimeout );
    // Drops the holds of the sockets still queued; discards the queued operations.
    ~IOCPSharedData() override;

    void PostOp( ::IOCPOperation& op ) override;
    ::IOCPOperation* GetOp( unsigned* bytes, unsigned* code, MonotonicTime deadline ) override;
    void WakeAllThreads() override;

    // -1 while no epoll instance is open.
    int GetEPollFD() const { return int( m_epollFD.load() ); }

    unsigned GetEventsPerWait() const { return m_eventsPerWait; }

    unsigned GetEPollWaitTimeout() const { return m_epollWaitTimeout; }

    // Puts the socket on the pending-socket queue unless it is pending already, and wakes a
    // pending-socket thread. The caller must hold the socket (own it or be at work on it).
    // Returns whether this call queued it.
    bool PushPendingSocket( SelectableSocket& socket );

    // Opens a new epoll instance, closing the current one, and starts its threads (the engine's
    // Start and Resume). Throws IOCPException "LinuxIOCPException: Failed in epoll_create1()".
    void Open( unsigned epollWaitThreads, unsigned pendingSocketThreads );
    // Closes the current instance: its threads end, and its descriptor is closed once the last
    // of them is out of epoll_wait, so no thread ever waits on a reused descriptor number. Returns
    // once those threads are done with every socket, having dropped the holds of the instance's
    // registrations; with the stop flag set, also those of the sockets still queued. A socket's
    // owner may then free it once it has given up its own hold.
    void Close();

    // Registers the descriptor with the event record; already registered counts as success. The
    // record's data word must point at a SelectableSocket that stays alive while registered.
    void Associate( IOCPSocketDescriptor const& descriptor, epoll_event* event );
    // Registers the socket (data word: the socket) and queues it once.
    void Associate( SelectableSocket& socket, SelectableSocketKind kind );
    // Removes the socket from the instance; its registration's hold is dropped once no
    // epoll-wait thread can still hold an event of it. Not registered counts as success.
    void DisAssociate( SelectableSocket& socket );
    // Removes a descriptor registered with the first Associate.
    void DisAssociate( IOCPSocketDescriptor const& descriptor );

private:
    struct Queues;

    // The current instance; throws with the text for the operation when there is none.
    std::shared_ptr<EPollInstance> OpenInstance( char const* failure ) const;
    void DoEPollWait( std::shared_ptr<EPollInstance> instance, unsigned slot );
    void DoPendingSockets( std::shared_ptr<EPollInstance> instance );
    void QueueSocket( SelectableSocket& socket );
    SelectableSocket* PopPendingSocket();
    void DropQueuedSockets();

    std::atomic<std::int64_t> m_epollFD{ -1 };
    unsigned const m_eventsPerWait;
    unsigned const m_epollWaitTimeout;
    std::unique_ptr<Queues> m_queues;
    EventCount m_opsPosted;
    EventCount m_socketsPushed;
    Owned<Mutex*, DisposeByDeleting> m_instanceLock;
    std::shared_ptr<EPollInstance> m_instance;
};

// The completion engine on epoll.
class IOCP : public ::IOCP {
public:
    IOCP( ThreadModel& threadModel, unsigned seed );
    IOCP( ThreadModel& threadModel, std::shared_ptr<Clock const> clock, unsigned seed );
    // Stops the engine first, swallowing what that throws.
    ~IOCP() override;

    // Throw IOCPException "LinuxIOCPException: Linux::IOCP has a non-Linux IOCPSharedData
    // pointer" while the engine is stopped.
    std::shared_ptr<IOCPSharedData> GetLinuxSharedData() const;
    IOCPSharedData& GetLinuxSharedDataRef() const;

    // See IOCPSharedData::PushPendingSocket.
    bool PushPendingSocket( SelectableSocket& socket );

    void AssociateSocket( IOCPSocketDescriptor const& descriptor, epoll_event* event );
    void AssociateSocket( SelectableSocket& socket, SelectableSocketKind kind );
    void DisAssociateSocket( SelectableSocket& socket );
    void DisAssociateSocket( IOCPSocketDescriptor const& descriptor );

protected:
    ::IOCPSharedData* NewIOCPSharedData( ThreadModel& threadModel,
                                         unsigned seed,
                                         unsigned threadResetInterval,
                                         unsigned queueCompletionTimeout,
                                         unsigned eventsPerEPollWait,
                                         unsigned epollWaitTimeout ) override;
    void OpenSharedData( unsigned concurrency ) override;
    void CloseSharedData() override;
};

}  // namespace Linux
