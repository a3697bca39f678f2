// PosixStreamPump.h - the POSIX stream pump (one thread per connection), the state it shares with
// its thread, and the factory that keeps the pool of pumps.

#pragma once

#include <map>
#include <memory>
#include <vector>

#include "Foundation/Owned.h"
#include "Network/Socket.h"
#include "Network/StreamMessageEndpoint.h"
#include "Network/StreamPump.h"
#include "Network/StreamPumpFactory.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/RuntimeForward.h"
#include "Runtime/StopInterface.h"
#include "Runtime/Thread.h"

class Network;

namespace Posix {

// What a pump's thread and the rest of the process share about one connection; the thread keeps
// it alive after the pump has let go. Every field is guarded by one recursive lock; waiting and
// receiving happen outside it.
class StreamPumpSharedData : public StopInterface {
public:
    StreamPumpSharedData( OwnedStreamSocket socket,
                          SocketAddress const& client,
                          TimeDifference const& inactivity,
                          Clock const& clock,
                          ::ThreadModel const& threadModel );
    ~StreamPumpSharedData() override;

    StreamPumpSharedData( StreamPumpSharedData const& ) = delete;
    StreamPumpSharedData& operator=( StreamPumpSharedData const& ) = delete;

    bool IsStopped() const override;
    void SetStopRequested();

    bool HasBeenClosed();
    // Waits up to a second for data or the end of the stream; false without a socket.
    bool IsReceivePending();
    // Without a socket the buffer comes back unchanged.
    SplitRange<std::uint8_t*> Receive( SplitRange<std::uint8_t*> buffer );
    StreamMessageEndpoint& GetStreamEndpoint();
    std::shared_ptr<MessageEndpoint> GetSharedEndpoint();
    void DetachSharedEndpoint();
    // Detaches the shared endpoint, then shuts the socket down and deletes it.
    void DestroySocket();
    OwnedStreamSocket TakeSocket();
    void TryShutdown();

    MutexLock Lock() const { return LockMutex( *m_lock ); }

    bool IsFinished() const;
    void SetFinished( bool finished );
    MonotonicTime GetLastActivity() const;
    void MarkActivity();
    TimeDifference GetInactivityTimeout() const;
    void SetInactivityTimeout( TimeDifference const& timeout );
    SocketAddress GetClientAddress() const;
    void SetClientAddress( SocketAddress const& address );

    Clock const& GetClock() const { return m_clock; }

private:
    ::StreamSocket* CurrentSocket() const;

    Owned<::Mutex*, DisposeByDeleting> m_lock;
    Clock const& m_clock;
    ::ThreadModel const& m_threadModel;
    bool m_finished;
    bool m_stopRequested;
    MonotonicTime m_lastActivity;
    TimeDifference m_inactivity;
    SocketAddress m_client;
    OwnedStreamSocket m_socket;
    StreamMessageEndpoint m_endpoint;
};

// Drives one connection at a time on a thread of its own: data goes to the stream in pieces of
// at most 5000 bytes, and the stream learns of the end through one empty range unless it asked
// for the end itself. Stopped through a flag and SIGUSR1, for which the process must have
// installed a handler that does not restart system calls. The thread stays between connections
// until CleanThread, so a reused pump starts at once: on a busy machine a new thread can wait
// milliseconds for its first turn, a waiting one wakes in microseconds. Stop returns once the
// connection's stream and state have been let go.
class StreamPump : public ::StreamPump {
public:
    static constexpr std::size_t kReceiveBufferSize = 5000;

    StreamPump( ::ThreadModel const& threadModel, Clock const& clock );
    ~StreamPump() override;

    StreamPump( StreamPump const& ) = delete;
    StreamPump& operator=( StreamPump const& ) = delete;

    void Start( OwnedStreamSocket socket,
                SocketAddress const& client,
                TimeDifference const& inactivity,
                std::shared_ptr<Stream> stream ) override;
    SocketAddress GetClientAddress() override;
    void SetClientAddress( SocketAddress const& address ) override;
    // Must not run on the pump's own thread.
    void Stop() override;
    bool IsStoppedFlag() override;
    bool HasBeenClosed() override;
    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override;
    TimeDifference GetInactivityTimeout() const override;
    void SetInactivityTimeout( TimeDifference const& timeout ) override;
    std::shared_ptr<StreamPumpConfig> GetSharedConfig() override;

    // Idle for more than twice the inactivity time-out.
    bool IsInactive();

    bool HasThread() const { return m_thread.Get() != nullptr; }

    bool IsThreadCurrent() const {
        return m_thread.Get() != nullptr && m_thread->IsCurrentThread();
    }

    // Ends the thread of a stopped pump; the next Start makes a new one.
    void CleanThread();

private:
    class Worker;

    void StartThread( SocketAddress const& client,
                      TimeDifference inactivity,
                      std::shared_ptr<Stream> stream );

    ::ThreadModel const& m_threadModel;
    Clock const& m_clock;
    std::shared_ptr<Worker> m_worker;
    Owned<::Thread*, DisposeByDeleting> m_thread;
    std::shared_ptr<StreamPumpSharedData> m_sharedData;
    std::shared_ptr<SharedStreamPumpConfig> m_sharedConfig;
};

// The pool of POSIX pumps: stopped pumps are reused, none is freed while the factory lives. One
// lock guards every operation; streams must not call the factory (stopping a pump joins its
// thread under that lock).
class StreamPumpFactory : public ::StreamPumpFactory {
public:
    StreamPumpFactory( ::Network& network, ::ThreadModel& threadModel );
    ~StreamPumpFactory() override;

    StreamPumpFactory( StreamPumpFactory const& ) = delete;
    StreamPumpFactory& operator=( StreamPumpFactory const& ) = delete;

    ::StreamPump* GetStreamPump() override;
    ::StreamPump* GetStreamPumpByAddress( SocketAddress& address, bool currentThreadOnly ) override;
    std::map<SocketAddress, unsigned> GetHubConnectionCounts() override;
    unsigned GetConnectionCount() override;
    void CleanInactiveConnections() override;
    void Stop() override;
    void Reset() override;

private:
    ::Network& m_network;
    ::ThreadModel& m_threadModel;
    std::vector<StreamPump*> m_pool;
    Owned<::Mutex*, DisposeByDeleting> m_lock;
};

}  // namespace Posix
