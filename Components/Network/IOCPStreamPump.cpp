// IOCPStreamPump.cpp - the server engine's stream pump and its read operation.

#include "Network/IOCPStreamPump.h"

#include <thread>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Network/ClientAddress.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"

namespace {

std::atomic<bool> g_recycle{ false };

// Operations on either list hold no socket: a stop destroys the socket before it parks the
// operation, and a free operation has been reset. Deleting them at exit touches nothing else.
UnixInterlockedListOfPtrs<EngineReadUntilClosedOp>& FreeReadUntilClosedOps() {
    static UnixInterlockedListOfPtrs<EngineReadUntilClosedOp> list;
    return list;
}

UnixInterlockedListOfPtrs<EngineReadUntilClosedOp>& StreamPumpGarbage() {
    static UnixInterlockedListOfPtrs<EngineReadUntilClosedOp> list;
    return list;
}

// One receive buffer per thread that runs completions, made on its first read.
Range<std::uint8_t*> ThreadReceiveBuffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    if ( !buffer ) {
        buffer.reset( new std::uint8_t[EngineReadUntilClosedOp::kReceiveBufferSize] );
    }
    return Range<std::uint8_t*>( buffer.get(),
                                 buffer.get() + EngineReadUntilClosedOp::kReceiveBufferSize );
}

Range<std::uint8_t const*> EmptyRange() {
    return Range<std::uint8_t const*>();
}

class UserCount {
public:
    explicit UserCount( std::atomic<unsigned>& count ) : m_count( count ) {
        m_count.fetch_add( 1 );
    }

    ~UserCount() { m_count.fetch_sub( 1 ); }

    UserCount( UserCount const& ) = delete;
    UserCount& operator=( UserCount const& ) = delete;

private:
    std::atomic<unsigned>& m_count;
};

}  // namespace

EngineReadUntilClosedOp::EngineReadUntilClosedOp( IOCPStreamPump* pump )
    : m_pump( pump ),
      m_pumpUsers( 0 ),
      m_pendingCount( 0 ),
      m_stopFlag( 0 ),
      m_lastActiveSecond( 0 ),
      m_socket( nullptr ),
      m_socketSequence( 0 ) {}

EngineReadUntilClosedOp::~EngineReadUntilClosedOp() {
    DestroySocket();
}

template <typename Function>
bool EngineReadUntilClosedOp::WithPump( Function const& function ) {
    // The count goes up before the pointer is read, and detaching clears the pointer before it
    // reads the count: one of the two sees the other.
    UserCount const user( m_pumpUsers );
    IOCPStreamPump* const pump = m_pump.load();
    if ( pump == nullptr ) {
        return false;
    }
    function( *pump );
    return true;
}

void EngineReadUntilClosedOp::SetPumpPtr( IOCPStreamPump* pump ) {
    m_pump.exchange( pump );
    if ( pump == nullptr ) {
        // Each use of the pump by a completion is a few instructions under the stream lock.
        while ( m_pumpUsers.load() != 0 ) {
            std::this_thread::yield();
        }
    }
}

unsigned EngineReadUntilClosedOp::DecrementPendingCount() {
    unsigned count = m_pendingCount.load();
    while ( count != 0 && !m_pendingCount.compare_exchange_weak( count, count - 1 ) ) {
    }
    return count;
}

void EngineReadUntilClosedOp::PostReceive() {
    if ( m_socket.load() == nullptr ) {
        throw IOCPException( "LinuxIOCPException: ReadUntilClosed has null socketPtr", 0 );
    }
    IncrementPendingCount();
    try {
        DoPostReceive();
    } catch ( ... ) {
        DecrementPendingCount();
        throw;
    }
}

EngineReadUntilClosedOp::Outcome EngineReadUntilClosedOp::Receive( IOCPStreamSocket& socket,
                                                                   unsigned errorCode,
                                                                   int& result ) {
    if ( errorCode != 0 ) {
        return Outcome::Close;
    }
    // The socket object stays with the engine, so it may be read after a stop let it go.
    unsigned const sequence = socket.GetSequenceNumber();
    MessageEndpoint& endpoint = *m_endpoint;
    Range<std::uint8_t*> const buffer = ThreadReceiveBuffer();
    ReadResult const read = ReadReady( buffer );
    if ( read.errorCode != 0 ) {
        return Outcome::Close;
    }
    bool detached = false;
    if ( !read.wouldBlock ) {
        std::size_t const n = std::min( read.bytes, kReceiveBufferSize );
        std::shared_ptr<StreamPump::Stream> stream;
        detached = !WithPump( [this, n, &stream]( IOCPStreamPump& pump ) {
            SetLastActiveSecond( pump.GetClock().NowMonotonic().ToSeconds() );
            stream = n == 0 ? pump.ResetStream() : pump.GetStream();
        } );
        if ( !detached ) {
            if ( !stream ) {
                result = 1;
            } else if ( n == 0 ) {
                result = stream->Receive( EmptyRange(), endpoint, this );
            } else {
                result = stream->Receive(
                    Range<std::uint8_t const*>( buffer.begin(), buffer.begin() + n ), endpoint,
                    this );
            }
        }
    }
    // The connection is no longer this operation's: leave it alone.
    IOCPStreamSocket* const now = m_socket.load();
    if ( detached || m_pump.load() == nullptr ||
         ( now != nullptr && now->GetSequenceNumber() != sequence ) ) {
        return Outcome::NotOurs;
    }
    if ( HasBeenClosed() || GetStopFlag() || result != 0 ) {
        return Outcome::Close;
    }
    PostReceive();
    return Outcome::Keep;
}

void EngineReadUntilClosedOp::Run( IOCPSharedData&, unsigned, unsigned errorCode ) {
    KORVEL_LOG( 90, "Enter completed ReadUntilClosedOp::Run: errorCode=" << errorCode );
    IOCPStreamSocket* const socket = m_socket.load();
    if ( m_pump.load() != nullptr && m_endpoint.Get() != nullptr ) {
        int result = 0;
        // A stop that took the socket before this completion ran still owes the stream its end:
        // the stopping side counts this operation as finished once it returns.
        Outcome outcome = Outcome::Close;
        try {
            if ( socket != nullptr ) {
                outcome = Receive( *socket, errorCode, result );
            }
        } catch ( ... ) {
            result = 0;
            outcome = Outcome::Close;
        }
        if ( outcome == Outcome::Close ) {
            try {
                DetachSharedEndpoint();
                std::shared_ptr<StreamPump::Stream> stream;
                WithPump( [&stream]( IOCPStreamPump& pump ) { stream = pump.ResetStream(); } );
                if ( stream && result == 0 ) {
                    stream->Receive( EmptyRange(), *m_endpoint, this );
                }
            } catch ( ... ) {
                KORVEL_LOG( 10, "ReadUntilClosedOp: ending the stream failed: "
                                    << WhatOfCaughtException() );
            }
            DestroySocket();
        }
    }
    // Last: from here on the operation may be reused or freed.
    DecrementPendingCount();
}

std::shared_ptr<MessageEndpoint> EngineReadUntilClosedOp::GetSharedEndpoint() {
    if ( m_endpoint.Get() == nullptr ) {
        throw IOCPPumpHasBeenStopped();
    }
    return m_endpoint->GetSharedEndpoint();
}

void EngineReadUntilClosedOp::SetStreamEndpoint(
    Owned<StreamMessageEndpoint*, DisposeByDeleting> endpoint ) {
    m_endpoint = std::move( endpoint );
}

void EngineReadUntilClosedOp::DetachSharedEndpoint() {
    if ( m_endpoint.Get() != nullptr ) {
        m_endpoint->DetachSharedEndpoint();
    }
}

void EngineReadUntilClosedOp::SetSocket( OwnedStreamSocket socket ) {
    auto* const engine = dynamic_cast<IOCPStreamSocket*>( socket.Get() );
    KORVEL_ASSERT( socket.Get() == nullptr || engine != nullptr );
    socket.Release();
    if ( engine != nullptr ) {
        m_socketSequence.exchange( engine->GetSequenceNumber() );
    }
    ReleaseSocket( m_socket.exchange( engine ) );
}

void EngineReadUntilClosedOp::ReleaseSocket( IOCPStreamSocket* socket ) {
    // A socket that the engine has since closed and reused serves another connection now.
    if ( socket != nullptr && socket->GetSequenceNumber() == m_socketSequence.load() ) {
        OwnedStreamSocket const owned( socket );
    }
}

OwnedStreamSocket EngineReadUntilClosedOp::TakeSocket() {
    DetachSharedEndpoint();
    return OwnedStreamSocket( m_socket.exchange( nullptr ) );
}

void EngineReadUntilClosedOp::DestroySocket() {
    DetachSharedEndpoint();
    // Only the thread that takes the pointer disposes of it; the engine keeps the object.
    ReleaseSocket( m_socket.exchange( nullptr ) );
}

void EngineReadUntilClosedOp::Reset( IOCPStreamPump* pump ) {
    SetStopFlag( false );
    m_lastActiveSecond.exchange( 0 );
    m_pendingCount.exchange( 0 );
    SetPumpPtr( pump );
    DestroySocket();
    m_endpoint.Reset();
}

bool EngineReadUntilClosedOp::HasBeenClosed() const {
    IOCPStreamSocket* const socket = m_socket.load();
    return socket == nullptr || socket->GetDisconnectedFlag() || socket->GetDisconnectPendingFlag();
}

unsigned EngineReadUntilClosedOp::GetSocketSequenceNumber() const {
    IOCPStreamSocket* const socket = m_socket.load();
    KORVEL_ASSERT( socket != nullptr );
    return socket->GetSequenceNumber();
}

IOCPStreamPump::IOCPStreamPump( ThreadModel& threadModel, Clock& clock )
    : m_threadModel( threadModel ),
      m_clock( clock ),
      m_inactivitySeconds( 60 ),
      m_startPending( 0 ),
      m_streamLock( threadModel.NewMutex( true ) ),
      m_op( nullptr ),
      m_opLock( threadModel.NewMutex( false ) ),
      m_sharedConfig( std::make_shared<SharedStreamPumpConfig>( threadModel, *this ) ) {}

IOCPStreamPump::~IOCPStreamPump() = default;

void IOCPStreamPump::Init() {
    ResetReadUntilClosedPointer( GetFreeReadUntilClosedOp( this ) );
}

void IOCPStreamPump::Clean() {
    m_sharedConfig->Detach();
    try {
        Stop();
    } catch ( ... ) {
    }
    try {
        CloseStream( m_clock.NowMonotonic() + TimeDifference( 1.0 ) );
    } catch ( ... ) {
    }
}

void IOCPStreamPump::Start( OwnedStreamSocket socket,
                            SocketAddress const& client,
                            TimeDifference const& inactivity,
                            std::shared_ptr<Stream> stream ) {
    if ( dynamic_cast<IOCPStreamSocket*>( socket.Get() ) == nullptr ) {
        SetStartPendingFlag( false );
        throw IOCPException( "IOCPException: IOCPStreamPump Start has null Socket ptr", 0 );
    }
    MutexLock lock = LockMutex( *m_opLock );
    try {
        if ( m_op == nullptr ) {
            throw IOCPException(
                "IOCPException: IOCPStreamPump Start has null ReadUntilClosedOpPtr", 0 );
        }
        if ( m_op->GetPendingCount() != 0 ) {
            throw IOCPException( "IOCPException: PendingCount is not zero", 0 );
        }
        SetClientAddress( client );
        SetStream( std::move( stream ) );
        SetInactivityTimeout( inactivity );
        m_op->SetStreamEndpoint( Owned<StreamMessageEndpoint*, DisposeByDeleting>(
            new StreamMessageEndpoint( socket.Get(), *m_op, m_clock, m_threadModel,
                                       ClientAddress( client, client ), ClientAddress() ) ) );
        m_op->SetSocket( std::move( socket ) );
        m_op->SetStopFlag( false );
        m_op->SetLastActiveSecond( m_clock.NowMonotonic().ToSeconds() );
        m_op->PostReceive();
    } catch ( ... ) {
        lock.Reset();
        {
            MutexLock const again = LockMutex( *m_opLock );
            if ( m_op != nullptr && m_op->GetPendingCount() == 0 ) {
                m_op->DestroySocket();
            }
        }
        SetStartPendingFlag( false );
        throw;
    }
    SetStartPendingFlag( false );
}

SocketAddress IOCPStreamPump::GetClientAddress() {
    MutexLock const lock = LockMutex( *m_streamLock );
    return m_client;
}

void IOCPStreamPump::SetClientAddress( SocketAddress const& address ) {
    MutexLock const lock = LockMutex( *m_streamLock );
    m_client = address;
}

std::shared_ptr<StreamPump::Stream> IOCPStreamPump::SetStream( std::shared_ptr<Stream> stream ) {
    MutexLock const lock = LockMutex( *m_streamLock );
    return std::exchange( m_stream, std::move( stream ) );
}

std::shared_ptr<StreamPump::Stream> IOCPStreamPump::GetStream() {
    MutexLock const lock = LockMutex( *m_streamLock );
    return m_stream;
}

std::shared_ptr<StreamPump::Stream> IOCPStreamPump::ResetStream() {
    return SetStream( nullptr );
}

TimeDifference IOCPStreamPump::GetInactivityTimeout() const {
    return TimeDifference( double( m_inactivitySeconds.load() ) );
}

void IOCPStreamPump::SetInactivityTimeout( TimeDifference const& timeout ) {
    double const seconds = timeout.Seconds();
    m_inactivitySeconds.exchange( seconds <= 0              ? 0u
                                  : seconds >= 4294967295.0 ? 4294967295u
                                                            : unsigned( seconds ) );
}

std::shared_ptr<StreamPumpConfig> IOCPStreamPump::GetSharedConfig() {
    return m_sharedConfig;
}

std::shared_ptr<MessageEndpoint> IOCPStreamPump::GetSharedEndpoint() {
    MutexLock const lock = LockMutex( *m_opLock );
    if ( m_op == nullptr ) {
        throw IOCPPumpHasBeenStopped();
    }
    return m_op->GetSharedEndpoint();
}

bool IOCPStreamPump::HasBeenClosed() {
    MutexLock const lock = LockMutex( *m_opLock );
    return m_op == nullptr || m_op->HasBeenClosed();
}

bool IOCPStreamPump::IsStoppedFlag() {
    MutexLock const lock = LockMutex( *m_opLock );
    if ( GetStartPendingFlag() || m_op == nullptr ) {
        return false;
    }
    return m_op->GetPendingCount() == 0;
}

bool IOCPStreamPump::IsInactive( MonotonicTime now ) {
    MutexLock const lock = LockMutex( *m_opLock );
    if ( m_op == nullptr ) {
        return false;
    }
    unsigned const second = now.ToSeconds();
    unsigned const last = m_op->GetLastActiveSecond();
    if ( last == 0 ) {
        m_op->SetLastActiveSecond( second );
        return false;
    }
    return std::uint64_t( second - last ) > 2 * std::uint64_t( m_inactivitySeconds.load() );
}

void IOCPStreamPump::InitiateStop() {
    MutexLock const lock = LockMutex( *m_opLock );
    if ( m_op == nullptr || ( !GetStartPendingFlag() && m_op->GetPendingCount() == 0 ) ) {
        return;
    }
    if ( !m_op->GetStopFlag() ) {
        m_op->SetStopFlag( true );
        m_op->SetLastActiveSecond( m_clock.NowMonotonic().ToSeconds() );
        m_op->DestroySocket();
    }
}

void IOCPStreamPump::StopBy( MonotonicTime deadline ) {
    InitiateStop();
    if ( IsStoppedFlag() ) {
        return;
    }
    SetStartPendingFlag( false );
    CloseStream( deadline );
    ResetReadUntilClosedPointer( GetFreeReadUntilClosedOp( this ) );
}

void IOCPStreamPump::Stop() {
    StopBy( m_clock.NowMonotonic() + TimeDifference( 1.0 ) );
}

void IOCPStreamPump::CloseStream( MonotonicTime deadline ) {
    EngineReadUntilClosedOp* const op = ResetReadUntilClosedPointer( nullptr );
    if ( op == nullptr ) {
        return;
    }
    std::shared_ptr<Stream> stream = ResetStream();
    // From here on no completion of op reaches this pump.
    op->SetPumpPtr( nullptr );
    if ( stream ) {
        EmptyMessageEndpoint endpoint( GetClientAddress() );
        try {
            stream->Receive( Range<std::uint8_t const*>(), endpoint, op );
        } catch ( ... ) {
            KORVEL_LOG( 10,
                        "IOCPStreamPump: ending the stream failed: " << WhatOfCaughtException() );
        }
    }
    while ( op->GetPendingCount() != 0 && m_clock.NowMonotonic() < deadline ) {
        m_clock.SleepFor( TimeDifference( 0.05 ) );
    }
    if ( op->GetPendingCount() != 0 ) {
        AddToStreamPumpGarbage( op );
    } else {
        AddToFreeReadUntilClosedOps( op );
    }
}

EngineReadUntilClosedOp* IOCPStreamPump::ResetReadUntilClosedPointer(
    EngineReadUntilClosedOp* op ) {
    MutexLock const lock = LockMutex( *m_opLock );
    if ( m_op != nullptr ) {
        m_op->DetachSharedEndpoint();
    }
    return std::exchange( m_op, op );
}

void SetRecycleReadUntilClosedOpsFlag( bool on ) {
    g_recycle.store( on );
}

bool GetRecycleReadUntilClosedOpsFlag() {
    return g_recycle.load();
}

EngineReadUntilClosedOp* GetFreeReadUntilClosedOp( IOCPStreamPump* pump ) {
    if ( g_recycle.load() ) {
        EngineReadUntilClosedOp* const op = FreeReadUntilClosedOps().Pop().Release();
        if ( op != nullptr ) {
            op->Reset( pump );
            return op;
        }
        KORVEL_LOG( 30, "Allocate ReadUntilClosedOp freeSize=" << FreeReadUntilClosedOps().Count()
                                                               << " garbageSize="
                                                               << StreamPumpGarbage().Count() );
    }
    return pump->NewReadUntilClosedOp();
}

void AddToFreeReadUntilClosedOps( EngineReadUntilClosedOp* op ) {
    if ( op == nullptr ) {
        return;
    }
    if ( !g_recycle.load() ) {
        delete op;
        return;
    }
    op->Reset( nullptr );
    FreeReadUntilClosedOps().Push( Owned<EngineReadUntilClosedOp*, DisposeByDeleting>( op ) );
}

void AddToStreamPumpGarbage( EngineReadUntilClosedOp* op ) {
    StreamPumpGarbage().Push( Owned<EngineReadUntilClosedOp*, DisposeByDeleting>( op ) );
}

void CollectStreamPumpGarbage( MonotonicTime, TimeDifference ) {
    std::vector<EngineReadUntilClosedOp*> const ops = StreamPumpGarbage().Flush();
    KORVEL_LOG( 10, "CollectGarbage: " << ops.size() << " pointers to collect" );
    unsigned noPending = 0;
    unsigned pushCount = 0;
    for ( std::size_t k = ops.size(); k-- > 0; ) {
        EngineReadUntilClosedOp* const op = ops[k];
        if ( op->GetPendingCount() != 0 ) {
            StreamPumpGarbage().Push( Owned<EngineReadUntilClosedOp*, DisposeByDeleting>( op ) );
            ++pushCount;
        } else {
            AddToFreeReadUntilClosedOps( op );
            ++noPending;
        }
    }
    KORVEL_LOG( 10, "CollectGarbage: noPending=" << noPending << " pushCount=" << pushCount );
}

void DoCollectStreamPumpGarbage( MonotonicTime now, TimeDifference age, StopInterface& ) {
    try {
        CollectStreamPumpGarbage( now, age );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to collect stream pump garbage. " << WhatOfCaughtException() );
    }
}

void DoCollectStreamPumpGarbageCallback( Clock const& clock,
                                         std::function<TimeDifference()> const& age,
                                         StopInterface& stop ) {
    DoCollectStreamPumpGarbage( clock.NowMonotonic(), age(), stop );
}

unsigned GetFreeReadUntilClosedOpCount() {
    return FreeReadUntilClosedOps().Count();
}

unsigned GetStreamPumpGarbageCount() {
    return StreamPumpGarbage().Count();
}
