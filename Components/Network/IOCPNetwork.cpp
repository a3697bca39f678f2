// IOCPNetwork.cpp - the server's network over the completion engine.

#include "Network/IOCPNetwork.h"

#include <algorithm>
#include <limits>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Logging/MemoryStatistics.h"
#include "Network/IOCP.h"
#include "Network/Posix/AddressConversions.h"
#include "Network/SubnetThrottles.h"
#include "Runtime/Clock.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopException.h"
#include "Runtime/ThreadModel.h"

namespace {

constexpr unsigned short kIP6Family = 10;

// What one pooled send operation costs beside its data: its own object, the 32 spare bytes of
// its buffer and the allocator's rounding, generously.
constexpr std::uint64_t kSendOpOverhead = 256;

// The configured limit (0: none), but never beyond what the machine's memory affords.
unsigned EffectiveSendOpAllocLimit( unsigned configured, unsigned maxBytesPerSend ) {
    std::uint64_t memory = 0;
    try {
        memory = GetSystemMemorySize();
    } catch ( ... ) {
        KORVEL_LOG( 0, "IOCPNetwork: the machine's memory is unknown, SendOpAllocLimit stays "
                           << configured << ": " << WhatOfCaughtException() );
        return configured;
    }
    unsigned const bound = SendOpAllocLimitForMemory( memory, maxBytesPerSend );
    return configured == 0 ? bound : std::min( configured, bound );
}

}  // namespace

unsigned SendOpAllocLimitForMemory( std::uint64_t memoryBytes, unsigned maxBytesPerSend ) {
    std::uint64_t const perOp = std::uint64_t( maxBytesPerSend ) + kSendOpOverhead;
    std::uint64_t const limit = memoryBytes / 8 / perOp;
    return unsigned(
        std::clamp<std::uint64_t>( limit, 1024, std::numeric_limits<unsigned>::max() ) );
}

IOCPNetwork::IOCPNetwork( unsigned maxBytesPerSend,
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
                          StopInterface& stop )
    : m_threadModel( threadModel ),
      m_stop( stop ),
      m_clock( clock ),
      m_seed( seed ),
      m_maxBytesPerSend( maxBytesPerSend ),
      m_closingAllSockets( false ),
      m_acceptFailureTimeoutSeconds( acceptFailureTimeoutSeconds ),
      m_allocatedSendOpCount( 0 ),
      m_sendOpSoftLimit( 0 ),
      m_pendingSendOpCount( 0 ),
      m_allocatedSendOpLimit( EffectiveSendOpAllocLimit( sendOpAllocLimit, maxBytesPerSend ) ),
      m_socketSendOpPendingLimit( socketSendOpPendingLimit ),
      m_socketSendOpBufferLimit( unsigned( std::max<std::uint64_t>(
          1, kSocketSendOpBufferBytes / std::max( 1u, maxBytesPerSend ) ) ) ),
      m_throttleDisabled( 0 ),
      m_throttleFilePath( throttleFilePath ),
      m_throttles( new SubnetThrottles( clock,
                                        threadModel,
                                        bytesPerSecondLimit,
                                        4294967295u,
                                        4294967295u,
                                        bufferedTimeLimitSeconds,
                                        sleepThresholdMilliseconds ) ) {}

IOCPNetwork::~IOCPNetwork() {
    // The ready lists hold sockets that the all-sockets list owns.
    for ( SocketList* list : { &m_acceptReady4, &m_acceptReady6, &m_acceptFailed4, &m_acceptFailed6,
                               &m_connectReady } ) {
        list->Flush();
    }
    ResetThrottleThreads( 0 );
    DropQueuedSendOps();
}

SocketAddress IOCPNetwork::TextToSocketAddress( Text<UTF8> text ) {
    return Posix::TextToSocketAddress( text );
}

SocketAddress IOCPNetwork::IP6ToSocketAddress( IP6PortAddress const& address ) {
    return Posix::IP6ToSocketAddress( address );
}

void IOCPNetwork::Init() {
    m_sendOpBufferLock = m_threadModel.NewReadWriteLock();
    try {
        LoadThrottleSubnets( m_throttleFilePath, m_stop );
    } catch ( ... ) {
        KORVEL_LOG( 0, "IOCPNetwork:Failed to Load throttle subnets from path "
                           << m_throttleFilePath
                           << " Diagnostic Message: " << WhatOfCaughtException() );
    }
    ResetThrottleThreads( ThrottleThreadTarget() );
    m_iocp.Reset( NewIOCP( m_threadModel, m_seed ) );
}

unsigned IOCPNetwork::ThrottleThreadTarget() const {
    unsigned const count = m_throttles->GetThrottleCount();
    return count == 0 ? 1 : count;
}

void IOCPNetwork::EngineRequired( int line ) const {
    if ( m_iocp.Get() == nullptr ) {
        // The texts that operators know from the logs.
        if ( line == 119 ) {
            Assertions::FailAssertion( "Line 119: error: assertion 'm_iocpPtr != NULL' failed" );
        }
        Assertions::FailAssertion( "Line 120: error: assertion 'm_iocpPtr != NULL' failed" );
    }
}

void IOCPNetwork::StartThrottleThreads() {
    unsigned const n = ThrottleThreadTarget();
    if ( m_throttleThreads.size() != n ) {
        ResetThrottleThreads( n );
    }
    for ( unsigned i = 0; i < n; ++i ) {
        m_throttleThreads[i]->Start();
    }
}

void IOCPNetwork::Start() {
    EngineRequired( 120 );
    StartThrottleThreads();
    m_iocp->Start();
}

void IOCPNetwork::Resume() {
    EngineRequired( 120 );
    StartThrottleThreads();
    m_iocp->Resume();
}

void IOCPNetwork::CloseAllSockets() {
    try {
        std::vector<EngineStreamSocket*> const sockets = m_sockets.Flush();
        for ( SocketList* list : { &m_acceptReady4, &m_acceptReady6, &m_acceptFailed4,
                                   &m_acceptFailed6, &m_connectReady } ) {
            list->Flush();
        }
        for ( EngineStreamSocket* socket : sockets ) {
            try {
                socket->SetDisconnectedFlag( true );
                socket->CloseDescriptor();
                socket->IncrementSequenceNumber();
                m_closed.Push( Owned<EngineStreamSocket*, DisposeByDeleting>( socket ) );
            } catch ( ... ) {
                KORVEL_LOG( 0, "Failed to close socket. " << WhatOfCaughtException() );
                // Still ours: kept on the all-sockets list so that it is freed once.
                m_sockets.Push( Owned<EngineStreamSocket*, DisposeByDeleting>( socket ) );
            }
        }
        KORVEL_LOG( 0, "Closed all sockets." );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to close all sockets. " << WhatOfCaughtException() );
    }
}

void IOCPNetwork::Stop( bool pause ) {
    SetClosingAllSocketsFlag( true );
    KORVEL_LOG( 0, "Try closing all sockets." );
    CloseAllSockets();
    if ( pause ) {
        try {
            KORVEL_LOG( 0, "Try Stopping All Throttle Threads." );
            unsigned const n = ThrottleThreadTarget();
            if ( m_throttleThreads.size() != n ) {
                ResetThrottleThreads( n );
            }
            for ( auto& thread : m_throttleThreads ) {
                thread->Stop();
            }
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to stop all throttle threads. " << WhatOfCaughtException() );
        }
        try {
            KORVEL_LOG( 0, "Try pausing the IOCP port." );
            EngineRequired( 120 );
            m_iocp->Pause();
            KORVEL_LOG( 0, "Paused the IOCP port." );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to pause the IOCP port. " << WhatOfCaughtException() );
        }
    } else {
        try {
            KORVEL_LOG( 0, "Try stopping the IOCP port." );
            EngineRequired( 120 );
            m_iocp->Stop();
            KORVEL_LOG( 0, "Stopped the IOCP port." );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to stop the IOCP port. " << WhatOfCaughtException() );
        }
        try {
            KORVEL_LOG( 0, "Try deleting all throttle threads." );
            ResetThrottleThreads( 0 );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to delete all throttle threads. " << WhatOfCaughtException() );
        }
    }
    SetClosingAllSocketsFlag( false );
}

void IOCPNetwork::Clean() {
    ResetThrottleThreads( 0 );
    DropQueuedSendOps();
    m_iocp.Reset();
}

void IOCPNetwork::DropQueuedSendOps() {
    if ( m_sendOpBufferLock.Get() != nullptr ) {
        WriteLock const lock = LockForWriting( *m_sendOpBufferLock );
        // What still waits is neither sent nor pooled; data operations are freed here, the
        // sockets' disconnect markers stay with their sockets.
        auto drop = [this]( SendOpList& list ) {
            for ( SendOp* op : list.Flush() ) {
                if ( op != nullptr && !op->IsDisconnectMarker() ) {
                    delete op;
                    m_allocatedSendOpCount.fetch_sub( 1 );
                }
            }
        };
        while ( !m_sendOpBuffers.empty() ) {
            drop( *m_sendOpBuffers.back() );
            m_sendOpBuffers.pop_back();
        }
        drop( m_fallbackSendOpBuffer );
    }
}

bool IOCPNetwork::IsIOCPRunning() const {
    EngineRequired( 119 );
    return m_iocp->IsRunning();
}

void IOCPNetwork::SetConcurrency( unsigned concurrency,
                                  unsigned threadCount,
                                  unsigned threadResetInterval,
                                  unsigned queueCompletionTimeout,
                                  unsigned maxThreadCount,
                                  unsigned eventsPerEPollWait,
                                  unsigned epollWaitTimeout,
                                  unsigned epollWaitThreadCount,
                                  unsigned pendingSocketThreadCount ) {
    EngineRequired( 120 );
    m_iocp->SetConcurrency( concurrency, threadCount, threadResetInterval, queueCompletionTimeout,
                            maxThreadCount, eventsPerEPollWait, epollWaitTimeout,
                            epollWaitThreadCount, pendingSocketThreadCount );
}

void IOCPNetwork::MaintainThreads() {
    EngineRequired( 120 );
    m_iocp->MaintainThreads();
}

void IOCPNetwork::GetDiagnostics( ServerDiagnosticData& data ) {
    EngineRequired( 120 );
    m_iocp->GetDiagnostics( data );
    data.AddKeyValue( "Allocated SendOp Count", unsigned( m_allocatedSendOpCount.load() ) );
    data.AddKeyValue( "Allocated SendOp Limit", m_allocatedSendOpLimit );
    data.AddKeyValue( "Pending SendOp Count", unsigned( m_pendingSendOpCount.load() ) );
    data.AddKeyValue( "SendOp Soft Limit", unsigned( m_sendOpSoftLimit.load() ) );
    // The lists keep no free count; it has always read 0.
    data.AddKeyValue( "SendOp Ready Head Count", unsigned( m_readySendOps.Count() ) );
    data.AddKeyValue( "SendOp Ready Free Count", 0u );
    data.AddKeyValue( "Socket Head Count", unsigned( m_sockets.Count() ) );
    data.AddKeyValue( "Socket Free Count", 0u );

    struct Named {
        char const* name;
        SocketList const* list;
    };

    Named const lists[] = {
        { "AcceptReadySockets", &m_acceptReady4 },
        { "AcceptReadySocketsIPv6", &m_acceptReady6 },
        { "AcceptFailedSockets", &m_acceptFailed4 },
        { "AcceptFailedSocketsIPv6", &m_acceptFailed6 },
        { "ConnectReadySockets", &m_connectReady },
        { "ClosedSockets", &m_closed },
    };
    for ( Named const& named : lists ) {
        data.AddKeyValue( std::string( named.name ) + " Head", unsigned( named.list->Count() ) );
        data.AddKeyValue( std::string( named.name ) + " Free", 0u );
    }
    m_throttles->GetDiagnostics( data, false );
}

UnixInterlockedListOfPtrs<EngineStreamSocket>& IOCPNetwork::GetAcceptReadySockets(
    unsigned short const& family ) {
    return family == kIP6Family ? m_acceptReady6 : m_acceptReady4;
}

UnixInterlockedListOfPtrs<EngineStreamSocket>& IOCPNetwork::GetAcceptFailedSockets(
    unsigned short const& family ) {
    return family == kIP6Family ? m_acceptFailed6 : m_acceptFailed4;
}

void IOCPNetwork::AddAcceptReadyStreamSocket( EngineStreamSocket* socket ) {
    if ( !GetClosingAllSocketsFlag() ) {
        DoAddAcceptReadyStreamSocket( socket );
    }
}

void IOCPNetwork::AddConnectReadyStreamSocket( EngineStreamSocket* socket ) {
    if ( !GetClosingAllSocketsFlag() ) {
        DoAddConnectReadyStreamSocket( socket );
    }
}

EngineStreamSocket* IOCPNetwork::GetAcceptReadyStreamSocket( unsigned short const& family ) {
    if ( GetClosingAllSocketsFlag() ) {
        throw IOCPNetworkError(
            "IOCPNetworkException: Can't get accept socket because we are currently closing all "
            "sockets",
            0 );
    }
    return DoGetAcceptReadyStreamSocket( family );
}

EngineStreamSocket* IOCPNetwork::GetConnectReadyStreamSocket( SocketAddress const& destination,
                                                              SocketAddress const& local,
                                                              bool,
                                                              TimeDifference timeout ) {
    KORVEL_ASSERT( destination.Family().FamilyCode() == local.Family().FamilyCode() );
    unsigned short const family = destination.Family().FamilyCode();
    if ( GetClosingAllSocketsFlag() ) {
        throw IOCPNetworkError(
            "IOCPNetworkException: Can't get connect socket because we are currently closing all "
            "sockets",
            0 );
    }
    EngineStreamSocket* s = m_connectReady.Pop().Release();
    if ( s != nullptr ) {
        CloseAndReopenSocket( s, family, m_iocp.Get(), local );
        s->SetThrottleIndex( 0 );
        s->SetAddressFamily( family );
        s->SetDisconnectedFlag( true );
        s->SetConnectPendingFlag( false );
        s->SetDisconnectPendingFlag( false );
        s->SetFailureFlag( false );
        s->SetConnectTimedOutFlag( false );
    } else {
        // A closed socket taken here is ours until the all-sockets list has it again.
        Owned<EngineStreamSocket*, DisposeByDeleting> closed = m_closed.Pop();
        s = ReopenSocket( closed.Get(), family, m_iocp.Get(), local );
        KORVEL_ASSERT( s != NULL );
        if ( s == closed.Get() ) {
            closed.Release();
        }
        m_sockets.Push( Owned<EngineStreamSocket*, DisposeByDeleting>( s ) );
    }
    try {
        s->ConnectEx( destination, timeout );
    } catch ( ... ) {
        KORVEL_LOG( 0, "ConnectEx Failed: " << WhatOfCaughtException() );
        throw;
    }
    return s;
}

SendOp* IOCPNetwork::GetReadySendOp( EngineStreamSocket* socket ) {
    SendOp* op = m_readySendOps.Pop().Release();
    if ( op != nullptr ) {
        op->SetSocketPtr( socket );
        m_pendingSendOpCount.fetch_add( 1 );
        return op;
    }
    if ( m_allocatedSendOpLimit != 0 && m_allocatedSendOpCount.load() > m_allocatedSendOpLimit ) {
        throw IOCPNetworkError( "IOCPNetworkException: Exceeded SendOpAllocLimit", 0 );
    }
    m_allocatedSendOpCount.fetch_add( 1 );
    SendOp* ptr = nullptr;
    try {
        ptr = NewSendOp( socket, m_maxBytesPerSend );
        KORVEL_ASSERT( ptr != NULL );
    } catch ( ... ) {
        m_allocatedSendOpCount.fetch_sub( 1 );
        throw;
    }
    m_pendingSendOpCount.fetch_add( 1 );
    return ptr;
}

void IOCPNetwork::AddReadySendOp( SendOp* op ) {
    if ( op == nullptr || op->IsDisconnectMarker() ) {
        return;
    }
    std::uint32_t const soft = m_sendOpSoftLimit.load();
    if ( soft != 0 && m_allocatedSendOpCount.load() > soft ) {
        delete op;
        m_allocatedSendOpCount.fetch_sub( 1 );
    } else {
        op->SetSocketPtr( nullptr );
        m_readySendOps.Push( Owned<SendOp*, DisposeByDeleting>( op ) );
    }
    m_pendingSendOpCount.fetch_sub( 1 );
}

IOCPNetwork::SendOpList& IOCPNetwork::ChooseBuffer( unsigned throttleIndex,
                                                    char const* line ) const {
    if ( m_sendOpBuffers.empty() ) {
        return const_cast<SendOpList&>( m_fallbackSendOpBuffer );
    }
    std::size_t const index = throttleIndex < m_sendOpBuffers.size() ? throttleIndex : 0;
    if ( m_sendOpBuffers.at( index ).Get() == nullptr ) {
        std::string const text = std::string( "Line " ) + line +
                                 ": error: assertion 'm_sendOpBuffers.at( throttleIndex ) != "
                                 "NULL' failed";
        Assertions::FailAssertion( text.c_str() );
    }
    return *m_sendOpBuffers.at( index );
}

void IOCPNetwork::PushSendOp( SendOp* op, unsigned throttleIndex ) {
    {
        ReadLock const lock = LockForReading( *m_sendOpBufferLock );
        op->SetQueuedAt( m_clock.NowMonotonic() );
        ChooseBuffer( throttleIndex, "610" ).Push( Owned<SendOp*, DisposeByDeleting>( op ) );
    }
    WakeThrottleThread( throttleIndex );
}

void IOCPNetwork::WakeThrottleThread( unsigned throttleIndex ) {
    ReadLock const lock = LockForReading( *m_sendOpBufferLock );
    // The thread that serves the chosen list: beyond the lists, and on the fallback, thread 0.
    std::size_t const index = throttleIndex < m_sendOpBuffers.size() ? throttleIndex : 0;
    if ( index < m_throttleThreads.size() ) {
        m_throttleThreads[index]->Wake();
    }
}

std::vector<SendOp*> IOCPNetwork::FlushSendOpBuffer( unsigned throttleIndex ) {
    ReadLock const lock = LockForReading( *m_sendOpBufferLock );
    return ChooseBuffer( throttleIndex, "623" ).Flush();
}

void IOCPNetwork::GiveBack( SendOp* op ) {
    if ( EngineStreamSocket* socket = op->GetSocketPtr() ) {
        socket->AddReadySendOp( op );
    } else if ( !op->IsDisconnectMarker() ) {
        AddReadySendOp( op );
    }
}

void IOCPNetwork::PostMarker( SendOp& marker, char const* who ) {
    EngineStreamSocket* const socket = marker.GetSocketPtr();
    if ( socket == nullptr ) {
        KORVEL_LOG(
            0, who << ": Failed to post DisconnectSendOp because its socket ptr was not set." );
        return;
    }
    try {
        socket->PostDisconnectEx();
    } catch ( ... ) {
        KORVEL_LOG( 0, who << ": PostDisconnectEx failed: " << WhatOfCaughtException() );
    }
}

void IOCPNetwork::PostThrottledSendOps( unsigned i, StopInterface& stop ) {
    MonotonicTime now = m_clock.NowMonotonic();
    unsigned const second = now.ToSeconds();
    // The index beyond every table addresses the totals.
    unsigned const totals = std::numeric_limits<unsigned>::max();
    if ( i == 0 && second != m_throttles->GetStartTimeInSeconds( totals ) ) {
        m_throttles->ClearBytesSent( totals );
        m_throttles->SetStartTimeInSeconds( totals, second );
    }
    if ( second != m_throttles->GetStartTimeInSeconds( i ) ) {
        m_throttles->ClearBytesSent( i );
        m_throttles->SetStartTimeInSeconds( i, second );
    }
    std::vector<SendOp*> ops = FlushSendOpBuffer( i );
    MonotonicTime const start = now = m_clock.NowMonotonic();
    TimeDifference const limit( m_throttles->GetBufferedTimeLimitInSeconds( i ) );
    if ( ops.empty() ) {
        return;
    }
    KORVEL_LOG(
        80, "Begin sending " << ops.size() << " SendOps flushed from buffer for throttle " << i );
    std::uint64_t sent = 0;
    try {
        for ( std::size_t k = ops.size(); k-- > 0; ) {
            SendOp* const op = ops[k];
            if ( op == nullptr ) {
                continue;
            }
            if ( op->IsDisconnectMarker() ) {
                ops[k] = nullptr;
                PostMarker( *op, "PostThrottledSendOp" );
                continue;
            }
            if ( now - op->GetQueuedAt() > limit ) {
                MonotonicTime const queuedAt = op->GetQueuedAt();
                ops[k] = nullptr;
                GiveBack( op );
                KORVEL_LOG( 0,
                            "PostThrottledSendOp: SendOp not sent because it was buffered for "
                            "too long.  BufferedTime: "
                                << queuedAt.Seconds() );
                continue;
            }
            ops[k] = nullptr;
            try {
                unsigned const bytes = op->DoSend();
                m_throttles->IncrementBytesSent( i, bytes );
                sent += bytes;
            } catch ( ... ) {
                GiveBack( op );
                KORVEL_LOG( 0, "PostThrottledSendOp(InnerLoop) Caught exception: "
                                   << WhatOfCaughtException() );
            }
            m_throttles->SleepForBytesSent( i );
            now = m_clock.NowMonotonic();
            if ( stop.IsStopped() ) {
                throw StopException();
            }
        }
    } catch ( ... ) {
        KORVEL_LOG(
            0, "PostThrottledSendOp(OuterLoop) Caught exception: " << WhatOfCaughtException() );
        for ( std::size_t k = ops.size(); k-- > 0; ) {
            SendOp* const op = std::exchange( ops[k], nullptr );
            if ( op == nullptr ) {
                continue;
            }
            try {
                GiveBack( op );
            } catch ( ... ) {
                KORVEL_LOG( 0, "PostThrottledSendOp(CleaningLoop) Caught exception: "
                                   << WhatOfCaughtException() );
            }
        }
    }
    double const seconds = ( now - start ).Seconds();
    KORVEL_LOG( 80, "Done sending " << ops.size() << " SendOps flushed from buffer for throttle "
                                    << i << " localBytesSent=" << sent << " localSec=" << seconds
                                    << " localBPS=" << double( sent ) / seconds );
}

void IOCPNetwork::ResetThrottleThreads( unsigned count ) {
    // Stopped outside the lock: a running pass takes it to flush its list.
    std::vector<Owned<ThrottleThread*, DisposeByDeleting>> old;
    {
        WriteLock lock;
        if ( m_sendOpBufferLock.Get() != nullptr ) {
            lock = LockForWriting( *m_sendOpBufferLock );
        }
        old.swap( m_throttleThreads );
    }
    for ( auto& thread : old ) {
        thread->Stop();
        thread.Reset();
    }
    std::vector<Owned<ThrottleThread*, DisposeByDeleting>> fresh;
    for ( unsigned i = 0; i < count; ++i ) {
        fresh.emplace_back( new ThrottleThread(
            m_threadModel, m_stop, "ThrottleThread" + std::to_string( i ),
            [this, i]( StopInterface& stop ) { PostThrottledSendOps( i, stop ); } ) );
    }
    WriteLock lock;
    if ( m_sendOpBufferLock.Get() != nullptr ) {
        lock = LockForWriting( *m_sendOpBufferLock );
    }
    m_throttleThreads.swap( fresh );
}

ThrottleThread* IOCPNetwork::GetThrottleThread( std::size_t index ) const {
    return index < m_throttleThreads.size() ? m_throttleThreads[index].Get() : nullptr;
}

std::size_t IOCPNetwork::GetSendOpBufferCountForTesting() const {
    ReadLock const lock = LockForReading( *m_sendOpBufferLock );
    return m_sendOpBuffers.size();
}

void IOCPNetwork::LoadThrottleSubnets( std::string const& path, StopInterface& stop ) {
    m_throttles->LoadThrottleSubnets( path, stop );
    WriteLock const lock = LockForWriting( *m_sendOpBufferLock );
    for ( std::size_t i = 0; i < m_sendOpBuffers.size(); ++i ) {
        try {
            if ( m_sendOpBuffers.at( i ).Get() == nullptr ) {
                Assertions::FailAssertion(
                    "Line 515: error: assertion 'm_sendOpBuffers.at( i ) != NULL' failed" );
            }
            std::vector<SendOp*> ops = m_sendOpBuffers[i]->Flush();
            for ( std::size_t k = ops.size(); k-- > 0; ) {
                SendOp* const op = ops[k];
                if ( op == nullptr ) {
                    continue;
                }
                try {
                    if ( !op->IsDisconnectMarker() ) {
                        GiveBack( op );
                        KORVEL_LOG( 10, "Clearing SendOp: SendOp not sent" );
                    } else {
                        PostMarker( *op, "Clearing SendOp" );
                    }
                } catch ( ... ) {
                    KORVEL_LOG( 0,
                                "Clearing SendOp: caught exception: " << WhatOfCaughtException() );
                }
            }
        } catch ( ... ) {
            KORVEL_LOG( 0,
                        "Clearing SendOp Buffer: caught exception: " << WhatOfCaughtException() );
        }
    }
    std::size_t const n = m_throttles->GetThrottleCount();
    while ( m_sendOpBuffers.size() < n ) {
        m_sendOpBuffers.emplace_back( new SendOpList() );
    }
    while ( m_sendOpBuffers.size() > n ) {
        m_sendOpBuffers.pop_back();
    }
    // Sends queued before the first load would otherwise wait where no thread looks any more.
    if ( !m_sendOpBuffers.empty() ) {
        std::vector<SendOp*> const early = m_fallbackSendOpBuffer.Flush();
        for ( std::size_t k = early.size(); k-- > 0; ) {
            m_sendOpBuffers[0]->Push( Owned<SendOp*, DisposeByDeleting>( early[k] ) );
        }
    }
}

unsigned IOCPNetwork::GetThrottleIndex( SocketAddress const& address ) {
    return m_throttles->GetThrottleIndex( address );
}
