// PosixStreamPump.cpp - the POSIX stream pump, its shared data and the pump factory.

#include "Network/Posix/PosixStreamPump.h"

#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <functional>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Network/Network.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"

namespace Posix {

namespace {

constexpr unsigned kWaitMilliseconds = 1000;
constexpr double kErrorPause = 0.1;
constexpr int kThreadAttempts = 6;
// Threads of stopped pumps kept waiting for new connections beyond the one about to be reused.
constexpr unsigned kSpareThreads = 32;

// The port of an IPv4 or IPv6 address; other families have none.
bool HasPortZero( SocketAddress const& address ) {
    if ( &address.Family() == &IP4AddressFamily() ) {
        return address.Interpret<sockaddr_in>().sin_port == 0;
    }
    if ( &address.Family() == &IP6AddressFamily() ) {
        return address.Interpret<sockaddr_in6>().sin6_port == 0;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared data

StreamPumpSharedData::StreamPumpSharedData( OwnedStreamSocket socket,
                                            SocketAddress const& client,
                                            TimeDifference const& inactivity,
                                            Clock const& clock,
                                            ::ThreadModel const& threadModel )
    : m_lock( threadModel.NewMutex( true ) ),
      m_clock( clock ),
      m_threadModel( threadModel ),
      m_finished( false ),
      m_stopRequested( false ),
      m_lastActivity( clock.NowMonotonic() ),
      m_inactivity( inactivity ),
      m_client( client ),
      m_socket( std::move( socket ) ),
      m_endpoint( m_socket.Get(),
                  *this,
                  clock,
                  threadModel,
                  ClientAddress( client, client ),
                  ClientAddress() ) {
    KORVEL_ASSERT( m_socket.Get() != NULL );
    // A stream that disposes of the socket through the endpoint frees it here, and the receive
    // loop then sees the connection closed.
    m_endpoint.SetSocketReclaimer( [this]( ::StreamSocket* socket ) {
        MutexLock const lock = Lock();
        if ( m_socket.Get() == socket ) {
            return OwnedStreamSocket( m_socket.Release() );
        }
        return OwnedStreamSocket();
    } );
}

StreamPumpSharedData::~StreamPumpSharedData() {
    m_endpoint.DetachSharedEndpoint();
}

bool StreamPumpSharedData::IsStopped() const {
    MutexLock const lock = Lock();
    return m_stopRequested;
}

::StreamSocket* StreamPumpSharedData::CurrentSocket() const {
    MutexLock const lock = Lock();
    return m_socket.Get();
}

void StreamPumpSharedData::SetStopRequested() {
    MutexLock const lock = Lock();
    m_stopRequested = true;
}

bool StreamPumpSharedData::HasBeenClosed() {
    return CurrentSocket() == nullptr;
}

bool StreamPumpSharedData::IsReceivePending() {
    ::StreamSocket* const socket = CurrentSocket();
    return socket != nullptr && socket->IsReceivePending( kWaitMilliseconds );
}

SplitRange<std::uint8_t*> StreamPumpSharedData::Receive( SplitRange<std::uint8_t*> buffer ) {
    ::StreamSocket* const socket = CurrentSocket();
    if ( socket == nullptr ) {
        return buffer;
    }
    return socket->Receive( buffer );
}

StreamMessageEndpoint& StreamPumpSharedData::GetStreamEndpoint() {
    MutexLock const lock = Lock();
    if ( m_socket.Get() == nullptr ) {
        throw SocketHasBeenDisposed();
    }
    return m_endpoint;
}

std::shared_ptr<MessageEndpoint> StreamPumpSharedData::GetSharedEndpoint() {
    return GetStreamEndpoint().GetSharedEndpoint();
}

void StreamPumpSharedData::DetachSharedEndpoint() {
    m_endpoint.DetachSharedEndpoint();
}

void StreamPumpSharedData::DestroySocket() {
    OwnedStreamSocket socket;
    {
        MutexLock const lock = Lock();
        m_endpoint.DetachSharedEndpoint();
        socket = std::move( m_socket );
    }
    // The disposer shuts the socket down and deletes it when the handle goes.
}

OwnedStreamSocket StreamPumpSharedData::TakeSocket() {
    MutexLock const lock = Lock();
    m_endpoint.DetachSharedEndpoint();
    return std::move( m_socket );
}

void StreamPumpSharedData::TryShutdown() {
    MutexLock const lock = Lock();
    if ( auto* posix = dynamic_cast<Posix::StreamSocket*>( m_socket.Get() ) ) {
        ::shutdown( posix->Descriptor().Value(), SHUT_RDWR );
    }
}

bool StreamPumpSharedData::IsFinished() const {
    MutexLock const lock = Lock();
    return m_finished;
}

void StreamPumpSharedData::SetFinished( bool finished ) {
    MutexLock const lock = Lock();
    m_finished = finished;
}

MonotonicTime StreamPumpSharedData::GetLastActivity() const {
    MutexLock const lock = Lock();
    return m_lastActivity;
}

void StreamPumpSharedData::MarkActivity() {
    MonotonicTime const now = m_clock.NowMonotonic();
    MutexLock const lock = Lock();
    m_lastActivity = now;
}

TimeDifference StreamPumpSharedData::GetInactivityTimeout() const {
    MutexLock const lock = Lock();
    return m_inactivity;
}

void StreamPumpSharedData::SetInactivityTimeout( TimeDifference const& timeout ) {
    MutexLock const lock = Lock();
    m_inactivity = timeout;
}

SocketAddress StreamPumpSharedData::GetClientAddress() const {
    MutexLock const lock = Lock();
    return m_client;
}

void StreamPumpSharedData::SetClientAddress( SocketAddress const& address ) {
    MutexLock const lock = Lock();
    m_client = address;
}

// ---------------------------------------------------------------------------------------------
// The receiving thread

namespace {

// One connection, until it ends. Returns true when the stream still has to learn of the end.
// The loop keeps the time-out it started with; later changes reach only IsInactive.
bool ReceiveLoop( StreamPumpSharedData& data, StreamPump::Stream& stream, TimeDifference timeout ) {
    data.MarkActivity();
    std::array<std::uint8_t, StreamPump::kReceiveBufferSize> buffer;
    for ( ;; ) {
        try {
            if ( data.IsStopped() ) {
                return true;
            }
            if ( data.HasBeenClosed() ) {
                KORVEL_LOG( 40, "Detected That Socket Has Been Closed" );
                return true;
            }
            if ( data.IsReceivePending() ) {
                data.MarkActivity();
                SplitRange<std::uint8_t*> const received = data.Receive( SplitRange<std::uint8_t*>(
                    buffer.data(), buffer.data(), buffer.data() + buffer.size() ) );
                if ( received.Fore().empty() ) {
                    return true;
                }
                Range<std::uint8_t const*> const bytes( received.Fore().begin(),
                                                        received.Fore().end() );
                if ( stream.Receive( bytes, data.GetStreamEndpoint(), &data ) != 0 ) {
                    data.DestroySocket();
                    return false;
                }
            } else if ( data.GetClock().NowMonotonic().Seconds() -
                            data.GetLastActivity().Seconds() >
                        timeout.Seconds() ) {
                KORVEL_LOG( 10, "Timed Out due to Inactivity" );
                return true;
            }
        } catch ( ErrnoException const& e ) {
            if ( e.ErrorNumber() == EINTR ) {
                if ( data.IsStopped() ) {
                    return true;
                }
                data.GetClock().SleepFor( kErrorPause );
                continue;
            }
            if ( e.ErrorNumber() == ECONNRESET || e.ErrorNumber() == ETIMEDOUT ) {
                return true;
            }
            throw;
        }
    }
}

void ThreadFunction( SocketAddress const& client,
                     TimeDifference timeout,
                     std::shared_ptr<StreamPump::Stream> const& stream,
                     std::shared_ptr<StreamPumpSharedData> const& sharedData ) {
    KORVEL_ASSERT( sharedData.get() != NULL );
    sharedData->SetFinished( false );
    try {
        bool endOfStream = false;
        try {
            endOfStream = ReceiveLoop( *sharedData, *stream, timeout );
        } catch ( ... ) {
            std::string const what = WhatOfCaughtException();
            try {
                EmptyMessageEndpoint endpoint( client );
                stream->Receive( Range<std::uint8_t const*>(), endpoint, sharedData.get() );
            } catch ( ... ) {
            }
            KORVEL_LOG( 0, "Error receiving data or handling stream data: " << what );
            sharedData->DestroySocket();
        }
        if ( endOfStream ) {
            try {
                EmptyMessageEndpoint endpoint( client );
                stream->Receive( Range<std::uint8_t const*>(), endpoint, sharedData.get() );
            } catch ( ... ) {
            }
            sharedData->DestroySocket();
        }
    } catch ( ... ) {
    }
    sharedData->SetFinished( true );
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The pump's thread

// Runs the connections posted to it one after another on one thread; between them it waits.
class StreamPump::Worker {
public:
    explicit Worker( ::ThreadModel const& threadModel )
        : m_mutex( threadModel.NewMutex( false ) ), m_changed( m_mutex->NewConditionVariable() ) {}

    // The thread's body, until Quit.
    void Run() {
        for ( ;; ) {
            std::function<void()> job;
            {
                MutexLock lock = LockMutex( *m_mutex );
                while ( !m_job && !m_quit ) {
                    m_changed->Wait( lock );
                }
                if ( !m_job ) {
                    return;
                }
                job = std::move( m_job );
                m_job = nullptr;
            }
            try {
                job();
            } catch ( ... ) {
            }
            // The connection's stream and state go before anyone learns the work is done.
            job = nullptr;
            MutexLock lock = LockMutex( *m_mutex );
            m_busy = false;
            m_changed->Broadcast( lock );
        }
    }

    void Post( std::function<void()> job ) {
        MutexLock lock = LockMutex( *m_mutex );
        m_job = std::move( job );
        m_busy = true;
        m_changed->Broadcast( lock );
    }

    void WaitIdle() {
        MutexLock lock = LockMutex( *m_mutex );
        while ( m_busy ) {
            m_changed->Wait( lock );
        }
    }

    void Quit() {
        MutexLock lock = LockMutex( *m_mutex );
        m_quit = true;
        m_changed->Broadcast( lock );
    }

private:
    Owned<::Mutex*, DisposeByDeleting> m_mutex;
    Owned<::ConditionVariable*, DisposeByDeleting> m_changed;
    std::function<void()> m_job;
    bool m_busy = false;
    bool m_quit = false;
};

// ---------------------------------------------------------------------------------------------
// Pump

StreamPump::StreamPump( ::ThreadModel const& threadModel, Clock const& clock )
    : m_threadModel( threadModel ),
      m_clock( clock ),
      m_thread(),
      m_sharedData(),
      m_sharedConfig( std::make_shared<SharedStreamPumpConfig>( threadModel, *this ) ) {}

StreamPump::~StreamPump() {
    m_sharedConfig->Detach();
    if ( m_thread.Get() != nullptr ) {
        try {
            Stop();
            CleanThread();
        } catch ( ... ) {
        }
    }
}

void StreamPump::Start( OwnedStreamSocket socket,
                        SocketAddress const& client,
                        TimeDifference const& inactivity,
                        std::shared_ptr<Stream> stream ) {
    if ( !IsStoppedFlag() ) {
        Stop();
    }
    if ( m_worker ) {
        // A finished connection may still be letting go of its stream.
        m_worker->WaitIdle();
    }
    m_sharedData = std::make_shared<StreamPumpSharedData>( std::move( socket ), client, inactivity,
                                                           m_clock, m_threadModel );
    StartThread( client, inactivity, std::move( stream ) );
}

void StreamPump::CleanThread() {
    if ( m_worker ) {
        m_worker->Quit();
    }
    m_thread.Reset();
    m_worker.reset();
}

void StreamPump::StartThread( SocketAddress const& client,
                              TimeDifference inactivity,
                              std::shared_ptr<Stream> stream ) {
    KORVEL_ASSERT( m_sharedData );
    std::function<void()> function = [client, inactivity, stream, sharedData = m_sharedData] {
        ThreadFunction( client, inactivity, stream, sharedData );
    };
    if ( m_thread.Get() != nullptr ) {
        m_worker->Post( std::move( function ) );
        return;
    }
    auto const worker = std::make_shared<Worker>( m_threadModel );
    worker->Post( std::move( function ) );
    for ( int attempt = 1;; ++attempt ) {
        try {
            m_thread = m_threadModel.NewThread( [worker] { worker->Run(); } );
            m_worker = worker;
            return;
        } catch ( ErrnoException const& e ) {
            if ( e.ErrorNumber() != EAGAIN ) {
                throw;
            }
            if ( attempt >= kThreadAttempts ) {
                KORVEL_LOG( 0,
                            "CreateThread threw EAGAIN more than 5 times in a row.  Close socket "
                            "and re-throw the exception." );
                m_sharedData->DestroySocket();
                m_sharedData.reset();
                throw;
            }
            KORVEL_LOG( 0, "CreateThread threw EAGAIN, sleep 1 second and try again." );
            m_clock.SleepFor( 1.0 );
        }
    }
}

SocketAddress StreamPump::GetClientAddress() {
    if ( !m_sharedData ) {
        return SocketAddress();
    }
    return m_sharedData->GetClientAddress();
}

void StreamPump::SetClientAddress( SocketAddress const& address ) {
    if ( m_sharedData ) {
        m_sharedData->SetClientAddress( address );
    }
}

void StreamPump::Stop() {
    try {
        if ( m_sharedData ) {
            m_sharedData->SetStopRequested();
            m_sharedData->DetachSharedEndpoint();
        }
        if ( m_thread.Get() != nullptr ) {
            if ( m_sharedData ) {
                try {
                    m_thread->SendSignal( SIGUSR1 );
                } catch ( ... ) {
                    KORVEL_LOG( 40, "Exception trying to send stop signal to pump thread: "
                                        << WhatOfCaughtException() );
                }
            }
            m_worker->WaitIdle();
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception thrown while trying to stop pump. " << WhatOfCaughtException() );
    }
    m_sharedData.reset();
}

bool StreamPump::IsStoppedFlag() {
    return !m_sharedData || m_sharedData->IsFinished();
}

bool StreamPump::HasBeenClosed() {
    return !m_sharedData || m_sharedData->HasBeenClosed();
}

std::shared_ptr<MessageEndpoint> StreamPump::GetSharedEndpoint() {
    if ( !m_sharedData ) {
        throw PosixStreamPumpHasBeenClosed();
    }
    return m_sharedData->GetSharedEndpoint();
}

TimeDifference StreamPump::GetInactivityTimeout() const {
    if ( !m_sharedData ) {
        return 0.0;
    }
    return m_sharedData->GetInactivityTimeout();
}

void StreamPump::SetInactivityTimeout( TimeDifference const& timeout ) {
    if ( m_sharedData ) {
        m_sharedData->SetInactivityTimeout( timeout );
    }
}

std::shared_ptr<StreamPumpConfig> StreamPump::GetSharedConfig() {
    return m_sharedConfig;
}

bool StreamPump::IsInactive() {
    if ( !m_sharedData ) {
        return false;
    }
    double const idle =
        m_clock.NowMonotonic().Seconds() - m_sharedData->GetLastActivity().Seconds();
    return idle > 2 * m_sharedData->GetInactivityTimeout().Seconds();
}

// ---------------------------------------------------------------------------------------------
// Factory

StreamPumpFactory::StreamPumpFactory( ::Network& network, ::ThreadModel& threadModel )
    : m_network( network ),
      m_threadModel( threadModel ),
      m_pool(),
      m_lock( threadModel.NewMutex( false ) ) {}

StreamPumpFactory::~StreamPumpFactory() {
    for ( StreamPump* pump : m_pool ) {
        try {
            if ( !pump->IsStoppedFlag() ) {
                pump->Stop();
            }
            pump->CleanThread();
        } catch ( ... ) {
        }
        delete pump;
    }
}

::StreamPump* StreamPumpFactory::GetStreamPump() {
    MutexLock const lock = LockMutex( *m_lock );
    StreamPump* found = nullptr;
    for ( StreamPump* pump : m_pool ) {
        if ( pump->IsStoppedFlag() ) {
            found = pump;
            break;
        }
    }
    if ( found != nullptr ) {
        // The found pump keeps its thread for the new connection. Threads of other stopped pumps
        // wait for later ones; past a few spares one ends per call, so a past peak of
        // connections does not keep its threads for ever.
        unsigned parked = 0;
        StreamPump* last = nullptr;
        for ( StreamPump* pump : m_pool ) {
            if ( pump != found && pump->IsStoppedFlag() && pump->HasThread() ) {
                ++parked;
                last = pump;
            }
        }
        if ( parked > kSpareThreads ) {
            KORVEL_LOG( 40, "Found stopped pump with uncleaned thread... clean the thread" );
            last->CleanThread();
        }
        return found;
    }
    ::StreamPump* const made = m_network.NewStreamPump();
    auto* const posixPump = dynamic_cast<StreamPump*>( made );
    if ( posixPump == NULL ) {
        delete made;
    }
    KORVEL_ASSERT( posixPump != NULL );
    m_pool.push_back( posixPump );
    return posixPump;
}

::StreamPump* StreamPumpFactory::GetStreamPumpByAddress( SocketAddress& address,
                                                         bool currentThreadOnly ) {
    MutexLock const lock = LockMutex( *m_lock );
    for ( StreamPump* pump : m_pool ) {
        SocketAddress const client = pump->GetClientAddress();
        if ( &client.Family() != &address.Family() ||
             !client.Family().Equal( client.Storage(), address.Storage() ) ) {
            continue;
        }
        if ( currentThreadOnly && !pump->IsThreadCurrent() ) {
            continue;
        }
        return pump;
    }
    return nullptr;
}

std::map<SocketAddress, unsigned> StreamPumpFactory::GetHubConnectionCounts() {
    MutexLock const lock = LockMutex( *m_lock );
    std::map<SocketAddress, unsigned> counts;
    for ( StreamPump* pump : m_pool ) {
        if ( pump->IsStoppedFlag() ) {
            continue;
        }
        SocketAddress const client = pump->GetClientAddress();
        if ( HasPortZero( client ) ) {
            ++counts[client];
        }
    }
    return counts;
}

unsigned StreamPumpFactory::GetConnectionCount() {
    MutexLock const lock = LockMutex( *m_lock );
    unsigned running = 0;
    for ( StreamPump* pump : m_pool ) {
        if ( !pump->IsStoppedFlag() ) {
            ++running;
        }
    }
    return running;
}

void StreamPumpFactory::CleanInactiveConnections() {
    MutexLock const lock = LockMutex( *m_lock );
    KORVEL_LOG( 40, "Begin Clean Inactive Connections" );
    for ( StreamPump* pump : m_pool ) {
        if ( pump->IsInactive() && !pump->IsStoppedFlag() ) {
            KORVEL_LOG( 10, "Found inactive pump that is not stopped... stop the pump" );
            try {
                pump->Stop();
            } catch ( ... ) {
                KORVEL_LOG( 10, "Exception from pump stop: " << WhatOfCaughtException() );
            }
        }
        if ( pump->IsStoppedFlag() && pump->HasThread() ) {
            KORVEL_LOG( 40, "Found stopped pump with uncleaned thread... clean the thread(2)" );
            pump->CleanThread();
        }
    }
    KORVEL_LOG( 40, "End Clean Inactive Connections" );
}

void StreamPumpFactory::Stop() {
    MutexLock const lock = LockMutex( *m_lock );
    for ( StreamPump* pump : m_pool ) {
        if ( !pump->IsStoppedFlag() ) {
            pump->Stop();
        }
    }
}

void StreamPumpFactory::Reset() {}

}  // namespace Posix
