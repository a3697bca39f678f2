// IOCP.cpp - the epoll back end: epoll-wait threads, pending-socket threads and the completion
// queue, all blocking while there is nothing to do.

#include "Network/Linux/IOCP.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/lockfree/queue.hpp>

#include "Foundation/LogStream.h"
#include "Runtime/ThreadModel.h"

namespace Linux {

namespace {

// A pass slot of an epoll-wait thread that is not between the start of a wait and the end of
// handling its events.
constexpr std::uint64_t NO_PASS = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void SelectableSocket::DropHold() {
    if ( m_holds.fetch_sub( 1 ) == 1 ) {
        DisposeSelectableSocket();
    }
}

// One epoll instance with its threads. Its descriptor is closed only when the last thread that
// could wait on it has let go, so a number that the system hands out again is never waited on.
// Sockets registered here are held until no epoll-wait thread can still hold one of their events:
// a removed socket is retired with a number, and each epoll-wait thread publishes the number it
// saw when its current wait began; a retired socket is let go once no thread's pass began before
// its retirement. The instance counts its threads, so that closing it can wait until none of
// them touches a socket any more.
struct EPollInstance {
    EPollInstance( int epoll, int wake, unsigned passCount, ThreadModel& threadModel )
        : epollFD( epoll ),
          wakeFD( wake ),
          passes( new std::atomic<std::uint64_t>[passCount] ),
          passCount( passCount ),
          lock( threadModel.NewMutex( false ) ) {
        for ( unsigned i = 0; i < passCount; ++i ) {
            passes[i].store( NO_PASS );
        }
    }

    ~EPollInstance() {
        ::close( epollFD );
        ::close( wakeFD );
        LetGoOfSockets();
    }

    EPollInstance( EPollInstance const& ) = delete;
    EPollInstance& operator=( EPollInstance const& ) = delete;

    // Wakes every epoll-wait thread for good: the event stays readable.
    void Shut() {
        closed.store( true );
        std::uint64_t const one = 1;
        (void)!::write( wakeFD, &one, sizeof one );
    }

    // Counts a thread about to be launched; ThreadEnded ends its count.
    void ThreadStarting() { threads.fetch_add( 1 ); }

    // The thread's last touch of a socket is behind it.
    void ThreadEnded() {
        if ( threads.fetch_sub( 1 ) == 1 ) {
            threadsEnded.NotifyAll();
        }
    }

    // Blocks until every thread counted has ended; they must have been told to (Shut).
    void WaitForThreads() {
        while ( threads.load() != 0 ) {
            EventCount::Key const key = threadsEnded.PrepareWait();
            if ( threads.load() == 0 ) {
                threadsEnded.CancelWait();
                return;
            }
            threadsEnded.Wait( key );
        }
    }

    // Drops the holds of every socket still registered or retired; with the threads ended, on
    // the calling thread, so the owners may free their sockets once it returns.
    void LetGoOfSockets() {
        std::unordered_set<SelectableSocket*> left;
        std::vector<std::pair<SelectableSocket*, std::uint64_t>> leftRetired;
        {
            MutexLock held = LockMutex( *lock );
            left.swap( registered );
            leftRetired.swap( retired );
            retiredCount.store( 0 );
        }
        for ( SelectableSocket* socket : left ) {
            socket->DropHold();
        }
        for ( auto& entry : leftRetired ) {
            entry.first->DropHold();
        }
    }

    // Lets go of the retired sockets that no epoll-wait thread can reach any more.
    void Reclaim() {
        if ( retiredCount.load() == 0 ) {
            return;
        }
        std::uint64_t oldestPass = NO_PASS;
        for ( unsigned i = 0; i < passCount; ++i ) {
            oldestPass = std::min( oldestPass, passes[i].load() );
        }
        std::vector<SelectableSocket*> released;
        {
            MutexLock held = LockMutex( *lock );
            auto kept = retired.begin();
            for ( auto& entry : retired ) {
                if ( entry.second <= oldestPass ) {
                    released.push_back( entry.first );
                } else {
                    *kept++ = entry;
                }
            }
            retired.erase( kept, retired.end() );
            retiredCount.store( unsigned( retired.size() ) );
        }
        for ( SelectableSocket* socket : released ) {
            socket->DropHold();
        }
    }

    int const epollFD;
    int const wakeFD;
    std::atomic<bool> closed{ false };
    std::unique_ptr<std::atomic<std::uint64_t>[]> passes;
    unsigned const passCount;
    std::atomic<std::uint64_t> retireNumber{ 0 };
    std::atomic<unsigned> retiredCount{ 0 };
    std::atomic<unsigned> threads{ 0 };
    EventCount threadsEnded;
    Owned<Mutex*, DisposeByDeleting> lock;
    std::unordered_set<SelectableSocket*> registered;
    std::vector<std::pair<SelectableSocket*, std::uint64_t>> retired;
};

struct IOCPSharedData::Queues {
    boost::lockfree::queue<::IOCPOperation*> ops{ 256 };
    boost::lockfree::queue<SelectableSocket*> sockets{ 256 };
};

IOCPSharedData::IOCPSharedData( ThreadModel& threadModel,
                                std::shared_ptr<Clock const> clock,
                                unsigned seed,
                                unsigned threadResetInterval,
                                unsigned queueCompletionTimeout,
                                unsigned eventsPerWait,
                                unsigned epollWaitTimeout )
    : ::IOCPSharedData(
          threadModel, std::move( clock ), seed, threadResetInterval, queueCompletionTimeout ),
      m_eventsPerWait( eventsPerWait ),
      m_epollWaitTimeout( epollWaitTimeout ),
      m_queues( new Queues ),
      m_instanceLock( threadModel.NewMutex( false ) ) {}

IOCPSharedData::~IOCPSharedData() {
    Close();
    ::IOCPOperation* op = nullptr;
    while ( m_queues->ops.pop( op ) ) {
    }
    DropQueuedSockets();
}

void IOCPSharedData::DropQueuedSockets() {
    SelectableSocket* socket = nullptr;
    while ( m_queues->sockets.pop( socket ) ) {
        // Off the queue: a later run of the engine may queue it again.
        socket->ClearIsPendingFlag();
        socket->DropHold();
    }
}

void IOCPSharedData::PostOp( ::IOCPOperation& op ) {
    if ( !m_queues->ops.push( &op ) ) {
        throw IOCPException(
            "LinuxIOCPException: Failed to push op onto queue in Linux::IOCPSharedData::PostOp",
            0 );
    }
    m_opsPosted.NotifyOne();
}

::IOCPOperation* IOCPSharedData::GetOp( unsigned* bytes, unsigned* code, MonotonicTime deadline ) {
    if ( GetStopFlag() ) {
        return &GetStopThisThreadOp();
    }
    for ( ;; ) {
        if ( GetNow() >= deadline ) {
            // A notification this worker took is passed on, so a posted op does not wait for the
            // replacement worker.
            if ( !m_queues->ops.empty() ) {
                m_opsPosted.NotifyOne();
            }
            return &GetStopThisThreadOp();
        }
        if ( GetPauseFlag() ) {
            return nullptr;
        }
        if ( GetEPollFD() == -1 ) {
            throw IOCPException( "LinuxIOCPException:GetOp: EPollFD is -1", 0 );
        }
        *bytes = 0;
        *code = 0;
        ::IOCPOperation* op = nullptr;
        bool found = m_queues->ops.pop( op );
        if ( !found ) {
            EventCount::Key const key = m_opsPosted.PrepareWait();
            found = m_queues->ops.pop( op );
            if ( found ) {
                m_opsPosted.CancelWait();
            } else if ( GetStopFlag() || GetPauseFlag() || GetEPollFD() == -1 ) {
                m_opsPosted.CancelWait();
            } else {
                m_opsPosted.Wait( key, deadline - GetNow() );
            }
        }
        if ( found ) {
            if ( auto const* linuxOp = dynamic_cast<Linux::IOCPOperation const*>( op ) ) {
                *bytes = linuxOp->GetBytesTransferred();
                *code = linuxOp->GetErrorCode();
            }
            return op;
        }
        if ( GetStopFlag() ) {
            return &GetStopThisThreadOp();
        }
    }
}

void IOCPSharedData::WakeAllThreads() {
    ::IOCPSharedData::WakeAllThreads();
    m_opsPosted.NotifyAll();
    m_socketsPushed.NotifyAll();
}

void IOCPSharedData::QueueSocket( SelectableSocket& socket ) {
    socket.AddHold();
    if ( !m_queues->sockets.push( &socket ) ) {
        socket.ClearIsPendingFlag();
        socket.DropHold();
        throw IOCPException( "LinuxIOCPException: Failed to push pending socket", 0 );
    }
    m_socketsPushed.NotifyOne();
}

bool IOCPSharedData::PushPendingSocket( SelectableSocket& socket ) {
    if ( socket.GetAndSetIsPendingFlag() ) {
        return false;
    }
    QueueSocket( socket );
    return true;
}

SelectableSocket* IOCPSharedData::PopPendingSocket() {
    SelectableSocket* socket = nullptr;
    return m_queues->sockets.pop( socket ) ? socket : nullptr;
}

void IOCPSharedData::Open( unsigned epollWaitThreads, unsigned pendingSocketThreads ) {
    int const epoll = ::epoll_create1( EPOLL_CLOEXEC );
    if ( epoll < 0 ) {
        throw IOCPException( "LinuxIOCPException: Failed in epoll_create1()", unsigned( errno ) );
    }
    int const wake = ::eventfd( 0, EFD_CLOEXEC | EFD_NONBLOCK );
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if ( wake < 0 || ::epoll_ctl( epoll, EPOLL_CTL_ADD, wake, &event ) != 0 ) {
        int const error = errno;
        ::close( epoll );
        if ( wake >= 0 ) {
            ::close( wake );
        }
        throw IOCPException( "LinuxIOCPException: Failed to make the epoll wake event",
                             unsigned( error ) );
    }
    auto instance =
        std::make_shared<EPollInstance>( epoll, wake, epollWaitThreads, GetThreadModel() );
    Close();
    {
        MutexLock lock = LockMutex( *m_instanceLock );
        m_instance = instance;
    }
    m_epollFD.exchange( epoll );
    auto const self = std::static_pointer_cast<IOCPSharedData>( shared_from_this() );

    // Ends the count of a back-end thread however its loop ends.
    struct Counted {
        EPollInstance& instance;

        ~Counted() { instance.ThreadEnded(); }
    };

    auto const launch = [&]( std::function<void()> function ) {
        instance->ThreadStarting();
        try {
            GetThreadModel().LaunchDetachedThread( std::move( function ) );
        } catch ( ... ) {
            instance->ThreadEnded();
            throw;
        }
    };
    for ( unsigned slot = 0; slot < epollWaitThreads; ++slot ) {
        launch( [self, instance, slot]() {
            Counted const counted{ *instance };
            self->DoEPollWait( instance, slot );
        } );
    }
    for ( unsigned i = 0; i < pendingSocketThreads; ++i ) {
        launch( [self, instance]() {
            Counted const counted{ *instance };
            self->DoPendingSockets( instance );
        } );
    }
}

void IOCPSharedData::Close() {
    std::shared_ptr<EPollInstance> instance;
    {
        MutexLock lock = LockMutex( *m_instanceLock );
        instance = std::move( m_instance );
    }
    m_epollFD.exchange( -1 );
    if ( instance ) {
        instance->Shut();
    }
    m_socketsPushed.NotifyAll();
    m_opsPosted.NotifyAll();
    if ( instance ) {
        instance->WaitForThreads();
        instance->LetGoOfSockets();
    }
    // A stopped engine never runs what is queued, and a socket's owner may free it once the
    // engine has stopped.
    if ( GetStopFlag() ) {
        DropQueuedSockets();
    }
}

std::shared_ptr<EPollInstance> IOCPSharedData::OpenInstance( char const* failure ) const {
    std::shared_ptr<EPollInstance> instance;
    {
        MutexLock lock = LockMutex( *m_instanceLock );
        instance = m_instance;
    }
    if ( !instance ) {
        throw IOCPException( failure, 0 );
    }
    return instance;
}

void IOCPSharedData::Associate( IOCPSocketDescriptor const& descriptor, epoll_event* event ) {
    std::shared_ptr<EPollInstance> const instance = OpenInstance(
        "LinuxIOCPException: Called Linux::IOCP::AssociateSocket, but IOCP epoll fd is not set" );
    auto const* linuxDescriptor = dynamic_cast<Linux::SocketDescriptor const*>( &descriptor );
    if ( linuxDescriptor == nullptr ) {
        throw IOCPException(
            "LinuxIOCPException: Called Linux::IOCP::AssociateSocket with a non-Linux socket "
            "descriptor",
            0 );
    }
    SetNonBlocking( *linuxDescriptor );
    if ( ::epoll_ctl( instance->epollFD, EPOLL_CTL_ADD, linuxDescriptor->Descriptor(), event ) !=
             0 &&
         errno != EEXIST ) {
        throw IOCPException( "LinuxIOCPException: Linux::IOCP::AssociateSocket epoll_ctl failed",
                             unsigned( errno ) );
    }
}

void IOCPSharedData::Associate( SelectableSocket& socket, SelectableSocketKind kind ) {
    char const* const name = kind == SelectableSocketKind::Listening ? "Listening" : "Stream";
    int const number = socket.GetDescriptor().Descriptor();
    KORVEL_LOG( 90, "Associate " << name << " Socket, desc=" << number );
    std::shared_ptr<EPollInstance> const instance = OpenInstance(
        "LinuxIOCPException: Called Linux::IOCP::AssociateSocket, but IOCP epoll fd is not set" );
    bool added = false;
    {
        MutexLock lock = LockMutex( *instance->lock );
        added = instance->registered.insert( &socket ).second;
    }
    if ( added ) {
        socket.AddHold();
    }
    epoll_event event{};
    event.events = std::uint32_t( kind );
    event.data.ptr = &socket;
    try {
        Associate( socket.GetDescriptor(), &event );
    } catch ( ... ) {
        if ( added ) {
            {
                MutexLock lock = LockMutex( *instance->lock );
                instance->registered.erase( &socket );
            }
            socket.DropHold();
        }
        throw;
    }
    if ( !socket.GetAndSetIsPendingFlag() ) {
        KORVEL_LOG( 90, "Push " << name << " Socket onto Pending queue, desc=" << number );
        QueueSocket( socket );
    }
}

void IOCPSharedData::DisAssociate( IOCPSocketDescriptor const& descriptor ) {
    KORVEL_LOG( 90, "DisAssociate Socket, desc=" << descriptor.Descriptor() );
    std::shared_ptr<EPollInstance> const instance = OpenInstance(
        "LinuxIOCPException: Called Linux::IOCP::DisAssociateSocket, but IOCP epoll "
        "fd is not set" );
    if ( ::epoll_ctl( instance->epollFD, EPOLL_CTL_DEL, descriptor.Descriptor(), nullptr ) != 0 &&
         errno != ENOENT ) {
        throw IOCPException( "LinuxIOCPException: Linux::IOCP::DisAssociateSocket epoll_ctl failed",
                             unsigned( errno ) );
    }
}

void IOCPSharedData::DisAssociate( SelectableSocket& socket ) {
    DisAssociate( socket.GetDescriptor() );
    std::shared_ptr<EPollInstance> instance;
    {
        MutexLock lock = LockMutex( *m_instanceLock );
        instance = m_instance;
    }
    if ( !instance ) {
        return;
    }
    {
        MutexLock lock = LockMutex( *instance->lock );
        if ( instance->registered.erase( &socket ) != 0 ) {
            instance->retired.emplace_back( &socket, instance->retireNumber.fetch_add( 1 ) + 1 );
            instance->retiredCount.fetch_add( 1 );
        }
    }
    instance->Reclaim();
}

void IOCPSharedData::DoEPollWait( std::shared_ptr<EPollInstance> instance, unsigned slot ) {
    std::vector<epoll_event> events( m_eventsPerWait == 0 ? 1 : m_eventsPerWait );
    std::atomic<std::uint64_t>& pass = instance->passes[slot];
    while ( !GetStopFlag() && !instance->closed.load() ) {
        pass.store( instance->retireNumber.load() );
        int const count = ::epoll_wait( instance->epollFD, events.data(), int( events.size() ),
                                        int( std::min( m_epollWaitTimeout, 0x7fffffffu ) ) );
        KORVEL_LOG( 90, "DoEPollWait: epoll_wait returned n=" << count );
        for ( int i = 0; i < count; ++i ) {
            auto* const socket = static_cast<SelectableSocket*>( events[i].data.ptr );
            if ( socket == nullptr ) {
                continue;
            }
            socket->SetReady( int( events[i].events ) );
            if ( !socket->GetAndSetIsPendingFlag() ) {
                KORVEL_LOG( 90, "DoEPollWait: Push pending socket, ptr="
                                    << static_cast<void const*>( socket )
                                    << " desc=" << socket->GetDescriptor().Descriptor()
                                    << " events=" << events[i].events );
                QueueSocket( *socket );
            }
        }
        pass.store( NO_PASS );
        instance->Reclaim();
    }
    pass.store( NO_PASS );
}

void IOCPSharedData::DoPendingSockets( std::shared_ptr<EPollInstance> instance ) {
    for ( ;; ) {
        if ( GetStopFlag() || instance->closed.load() ) {
            return;
        }
        SelectableSocket* socket = PopPendingSocket();
        if ( socket == nullptr ) {
            EventCount::Key const key = m_socketsPushed.PrepareWait();
            socket = PopPendingSocket();
            if ( socket == nullptr ) {
                if ( GetStopFlag() || instance->closed.load() ) {
                    m_socketsPushed.CancelWait();
                    return;
                }
                m_socketsPushed.Wait( key );
                continue;
            }
            m_socketsPushed.CancelWait();
        }

        // The queue entry's hold passes to this thread until it is done with the socket.
        struct Hold {
            SelectableSocket* socket;

            ~Hold() { socket->DropHold(); }
        } const hold{ socket };

        int const number = socket->GetDescriptor().Descriptor();
        KORVEL_LOG( 90, "DoPendingSockets: Popped socket, call RunNextOp, desc=" << number );
        socket->ClearIsPendingFlag();
        if ( socket->RunNextOp( *this ) && !socket->GetAndSetIsPendingFlag() ) {
            KORVEL_LOG( 90, "DoPendingSockets: Push pending socket, desc=" << number );
            QueueSocket( *socket );
        }
        KORVEL_LOG( 90, "DoPendingSockets: Done" );
    }
}

IOCP::IOCP( ThreadModel& threadModel, unsigned seed ) : ::IOCP( threadModel, seed ) {}

IOCP::IOCP( ThreadModel& threadModel, std::shared_ptr<Clock const> clock, unsigned seed )
    : ::IOCP( threadModel, std::move( clock ), seed ) {}

IOCP::~IOCP() {
    try {
        Clean();
    } catch ( ... ) {
    }
}

std::shared_ptr<IOCPSharedData> IOCP::GetLinuxSharedData() const {
    auto shared = std::dynamic_pointer_cast<IOCPSharedData>( GetSharedData() );
    if ( !shared ) {
        throw IOCPException(
            "LinuxIOCPException: Linux::IOCP has a non-Linux IOCPSharedData pointer", 0 );
    }
    return shared;
}

IOCPSharedData& IOCP::GetLinuxSharedDataRef() const {
    return *GetLinuxSharedData();
}

bool IOCP::PushPendingSocket( SelectableSocket& socket ) {
    return GetLinuxSharedData()->PushPendingSocket( socket );
}

namespace {

char const NO_SHARED_DATA[] = "LinuxIOCPException: Failed to associate socket, null sharedDataPtr";

}  // namespace

void IOCP::AssociateSocket( IOCPSocketDescriptor const& descriptor, epoll_event* event ) {
    if ( !GetSharedData() ) {
        throw IOCPException( NO_SHARED_DATA, 0 );
    }
    GetLinuxSharedData()->Associate( descriptor, event );
}

void IOCP::AssociateSocket( SelectableSocket& socket, SelectableSocketKind kind ) {
    if ( !GetSharedData() ) {
        throw IOCPException( NO_SHARED_DATA, 0 );
    }
    GetLinuxSharedData()->Associate( socket, kind );
}

void IOCP::DisAssociateSocket( SelectableSocket& socket ) {
    GetLinuxSharedData()->DisAssociate( socket );
}

void IOCP::DisAssociateSocket( IOCPSocketDescriptor const& descriptor ) {
    GetLinuxSharedData()->DisAssociate( descriptor );
}

::IOCPSharedData* IOCP::NewIOCPSharedData( ThreadModel& threadModel,
                                           unsigned seed,
                                           unsigned threadResetInterval,
                                           unsigned queueCompletionTimeout,
                                           unsigned eventsPerEPollWait,
                                           unsigned epollWaitTimeout ) {
    return new IOCPSharedData( threadModel, GetClock(), seed, threadResetInterval,
                               queueCompletionTimeout, eventsPerEPollWait, epollWaitTimeout );
}

void IOCP::OpenSharedData( unsigned ) {
    GetLinuxSharedData()->Open( GetEPollWaitThreadCount(), GetPendingSocketThreadCount() );
}

void IOCP::CloseSharedData() {
    if ( auto shared = std::dynamic_pointer_cast<IOCPSharedData>( GetSharedData() ) ) {
        shared->Close();
    }
}

}  // namespace Linux
