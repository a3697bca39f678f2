// EngineStreamSocket.cpp - the engine's stream socket without the platform, and its operations.

#include "Network/EngineStreamSocket.h"

#include <cstdio>

#include "Foundation/LogStream.h"
#include "Network/IOCPNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"

namespace {

std::atomic<unsigned> g_emulateNetworkFailure{ 0 };
std::atomic<unsigned> g_completedSends{ 0 };

// The disconnect marker carries no data and is never handed to the platform.
class DisconnectSendOp : public SendOp {
public:
    DisconnectSendOp() : SendOp( true ) {}

    void CopyData( Range<std::uint8_t const*> ) override {}

    unsigned DoSend() override { return 0; }
};

// Brings the process-wide count of completed sends on; true for the one to fail on purpose.
bool IsEmulatedFailure() {
    unsigned const every = GetEmulateNetworkFailure();
    if ( every == 0 ) {
        return false;
    }
    unsigned count = g_completedSends.fetch_add( 1 ) + 1;
    while ( count >= every ) {
        if ( g_completedSends.compare_exchange_weak( count, 0 ) ) {
            return true;
        }
    }
    return false;
}

char const* Bit( bool on ) {
    return on ? "1" : "0";
}

std::string PointerText( void const* pointer ) {
    char text[32];
    std::snprintf( text, sizeof text, "%p", pointer );
    return text;
}

}  // namespace

void SetEmulateNetworkFailure( unsigned every ) {
    g_emulateNetworkFailure.exchange( every );
    // A new count starts counting afresh.
    g_completedSends.exchange( 0 );
}

unsigned GetEmulateNetworkFailure() {
    return g_emulateNetworkFailure.load();
}

SendOp::SendOp( EngineStreamSocket* socket, unsigned size )
    : m_socket( socket ), m_disconnectMarker( false ), m_size( size ) {}

SendOp::SendOp( bool disconnectMarker )
    : m_socket( nullptr ), m_disconnectMarker( disconnectMarker ), m_size( 0 ) {}

void SendOp::PushSend() {
    EngineStreamSocket* const socket = GetSocketPtr();
    if ( socket == nullptr ) {
        throw IOCPException( "PushSend has null socketPtr", 0 );
    }
    socket->PushOntoThrottledSendOpList( this );
}

void SendOp::Run( IOCPSharedData&, unsigned, unsigned errorCode ) {
    KORVEL_LOG( 90, "Enter completed SendOp::Run: errorCode=" << errorCode );
    bool const failed = IsEmulatedFailure() || errorCode != 0;
    EngineStreamSocket* const socket = GetSocketPtr();
    if ( socket == nullptr ) {
        // Nothing to give it back to; a data operation always has its socket until it returns.
        KORVEL_LOG( 0, "SendOp completed without its socket: errorCode=" << errorCode );
        return;
    }
    if ( failed ) {
        KORVEL_LOG( 80, "SendOp failed: " << errorCode );
        socket->SetFailureFlag( true );
        socket->ClearSendOpBuffer();
    } else {
        try {
            socket->PostFromSendOpBuffer();
        } catch ( ... ) {
        }
    }
    // Last: the pool may lend this operation to another thread at once.
    socket->AddReadySendOp( this );
}

void ConnectOp::Run( IOCPSharedData&, unsigned, unsigned errorCode ) {
    KORVEL_LOG( 90, "Enter completed ConnectOp::Run: errorCode=" << errorCode );
    EngineStreamSocket* const socket = m_socket;
    if ( socket == nullptr ) {
        throw IOCPException( "ConnnectOp Failed.", errorCode );
    }
    if ( errorCode == 0 ) {
        KORVEL_LOG(
            90, "IOCPStreamSocket::ConnectOp::Run success, desc=" << socket->DescriptorNumber() );
        socket->SetDisconnectedFlag( false );
        socket->SetConnectPendingFlag( false );
        socket->DoConnectSockOpt();
        return;
    }
    KORVEL_LOG( 90,
                "IOCPStreamSocket::ConnectOp::Run failed, desc=" << socket->DescriptorNumber() );
    socket->SetLastErrorCode( errorCode );
    socket->SetConnectPendingFlag( false );
    socket->SetFailureFlag( true );
    if ( socket->GetConnectTimedOutFlag() ) {
        socket->SetConnectTimedOutFlag( false );
    }
    std::string const text = socket->GetLastErrorMessage();
    socket->ReturnToConnectReady();
    throw IOCPException( "ConnnectOp Failed: " + text, errorCode );
}

void DisconnectOp::Run( IOCPSharedData&, unsigned, unsigned errorCode ) {
    KORVEL_LOG( 90, "Enter completed DisconnectOp::Run: errorCode=" << errorCode );
    EngineStreamSocket* const socket = m_socket;
    bool const success = IsDisconnectSuccess( errorCode );
    if ( socket != nullptr ) {
        bool const disconnected = socket->GetDisconnectedFlag();
        bool const pending = socket->GetDisconnectPendingFlag();
        if ( success ) {
            KORVEL_LOG(
                90,
                "DisconnectOp::Run:Success SetDisconnectPending to false.  status before is "
                "Disconnected="
                    << Bit( disconnected ) << " DisconnectPending=" << Bit( pending )
                    << " desc=" << socket->DescriptorNumber() << " ptr=" << PointerText( socket ) );
            if ( disconnected && !pending ) {
                return;
            }
            socket->SetDisconnectedFlag( true );
            socket->SetDisconnectPendingFlag( false );
        } else {
            KORVEL_LOG( 90, "DisconnectOp::Run:Fail, errorcode="
                                << errorCode
                                << " SetDisconnectPending to false.  status before is Disconnected="
                                << Bit( disconnected ) << " DisconnectPending=" << Bit( pending )
                                << " desc=" << socket->DescriptorNumber()
                                << " ptr=" << PointerText( socket ) );
            socket->SetDisconnectPendingFlag( false );
            socket->SetFailureFlag( true );
        }
        if ( socket->GetAcceptFlag() ) {
            socket->ReturnToAcceptReady();
        } else {
            socket->ReturnToConnectReady();
        }
    }
    if ( !success ) {
        throw IOCPException( "DisconnnectOp Failed", errorCode );
    }
}

EngineStreamSocket::EngineStreamSocket( unsigned short family,
                                        IOCPNetwork& network,
                                        unsigned sendOpSize )
    : m_network( network ),
      m_accept( 0 ),
      m_disconnected( 0 ),
      m_disconnectPending( 0 ),
      m_connectPending( 0 ),
      m_connectTimedOut( 0 ),
      m_failure( 0 ),
      m_sendOpSize( sendOpSize ),
      m_sequenceNumber( 0 ),
      m_family( family ),
      m_sendOpPendingCount( 0 ),
      m_sendOpBufferFlag( 0 ),
      m_lastErrorCode( 0 ),
      m_bufferHead( nullptr ),
      m_bufferTail( nullptr ),
      m_bufferSize( 0 ),
      m_bufferLock( network.GetThreadModel().NewMutex( false ) ),
      m_throttleIndex( 0 ),
      m_disconnectMarker( new DisconnectSendOp() ) {
    m_disconnectMarker->SetSocketPtr( this );
}

EngineStreamSocket::~EngineStreamSocket() {
    // Waiting sends die with the socket; the network that counted them goes with it.
    for ( SendOp* op = m_bufferHead; op != nullptr; ) {
        SendOp* const next = op->m_bufferNext;
        if ( !op->IsDisconnectMarker() ) {
            delete op;
        }
        op = next;
    }
}

bool EngineStreamSocket::IsIOCPRunning() const {
    return m_network.IsIOCPRunning();
}

void EngineStreamSocket::Send( Range<std::uint8_t const*> data ) {
    if ( !IsIOCPRunning() ) {
        DoSend( data );
        return;
    }
    // An empty send would take an operation that carries nothing.
    if ( data.empty() ) {
        return;
    }
    if ( data.size() < std::size_t( m_sendOpSize ) + 32 ) {
        SendOne( data );
        return;
    }
    std::uint8_t const* at = data.begin();
    while ( at != data.end() ) {
        std::size_t const piece = std::min<std::size_t>( m_sendOpSize, data.end() - at );
        SendOne( Range<std::uint8_t const*>( at, at + piece ) );
        at += piece;
    }
}

void EngineStreamSocket::SendOne( Range<std::uint8_t const*> data ) {
    if ( GetFailureFlag() ) {
        ClearSendOpBuffer();
        throw IOCPException( "Previous IOCP Op Failed, fail Send immediately", 0 );
    }
    SendOp* const op = GetReadySendOp();
    bool buffered = false;
    try {
        op->CopyData( data );
        if ( m_sendOpBufferFlag.load() == 0 && WithinPendingLimit() ) {
            op->PushSend();
            return;
        }
        if ( GetSendOpBufferSize() >= m_network.GetSocketSendOpBufferLimit() ) {
            CloseForFullBuffer();
            throw SendBufferFull();
        }
        AddToSendOpBuffer( op );
        buffered = true;
        if ( WithinPendingLimit() ) {
            PostFromSendOpBuffer();
        }
    } catch ( ... ) {
        SetFailureFlag( true );
        if ( buffered ) {
            // The buffer has it (or has handed it on); what waits there goes back.
            ClearSendOpBuffer();
        } else {
            AddReadySendOp( op );
        }
        throw;
    }
}

void EngineStreamSocket::CloseForFullBuffer() {
    KORVEL_LOG( 10, "Closing the connection of a peer that does not read: its send buffer holds "
                        << GetSendOpBufferSize() << " SendOps" );
    SetFailureFlag( true );
    ClearSendOpBuffer();
    PostDisconnectEx();
}

void EngineStreamSocket::Shutdown() {
    PushDisconnectEx();
}

void EngineStreamSocket::PushDisconnectEx() {
    SendOp* const marker = m_disconnectMarker.Get();
    if ( m_sendOpBufferFlag.load() == 0 ) {
        PushOntoThrottledSendOpList( marker );
        return;
    }
    AddToSendOpBuffer( marker );
    // Like a send, the marker moves on only within the limit; else a completion moves it.
    if ( WithinPendingLimit() ) {
        PostFromSendOpBuffer();
    }
}

bool EngineStreamSocket::WithinPendingLimit() const {
    // The pending count includes an operation being admitted: at most the limit are on their
    // way (0: no limit).
    unsigned const limit = GetSendOpPendingLimit();
    return limit == 0 || GetSendOpPendingCount() <= limit;
}

void EngineStreamSocket::PostDisconnectEx() {
    if ( GetDisconnectPendingFlag() || GetDisconnectedFlag() ) {
        return;
    }
    SetDisconnectPendingFlag( true );
    DoDisconnectEx();
}

unsigned EngineStreamSocket::SetThrottleIndexByAddress( SocketAddress const& address ) {
    unsigned const index = m_network.GetThrottleIndex( address );
    SetThrottleIndex( index );
    return index;
}

SendOp* EngineStreamSocket::GetReadySendOp() {
    SendOp* const op = m_network.GetReadySendOp( this );
    IncrementSendOpPendingCount();
    return op;
}

void EngineStreamSocket::AddReadySendOp( SendOp* op ) {
    if ( op == nullptr || op->IsDisconnectMarker() ) {
        return;
    }
    DecrementSendOpPendingCount();
    m_network.AddReadySendOp( op );
}

void EngineStreamSocket::DecrementSendOpPendingCount() {
    std::uint32_t count = m_sendOpPendingCount.load();
    while ( count != 0 && !m_sendOpPendingCount.compare_exchange_weak( count, count - 1 ) ) {
    }
}

unsigned EngineStreamSocket::GetSendOpPendingLimit() const {
    return m_network.GetSocketSendOpPendingLimit();
}

void EngineStreamSocket::PushOntoThrottledSendOpList( SendOp* op ) {
    if ( !m_network.GetThrottleDisabledFlag() ) {
        m_network.PushSendOp( op, GetThrottleIndex() );
    } else if ( op->IsDisconnectMarker() ) {
        PostDisconnectEx();
    } else {
        op->DoSend();
    }
}

void EngineStreamSocket::AddToSendOpBuffer( SendOp* op ) {
    MutexLock const lock = LockMutex( *m_bufferLock );
    m_sendOpBufferFlag.exchange( 1 );
    // The marker is queued once, however often the connection is shut down.
    if ( op->m_inBuffer ) {
        return;
    }
    op->m_inBuffer = true;
    op->m_bufferNext = nullptr;
    if ( m_bufferTail != nullptr ) {
        m_bufferTail->m_bufferNext = op;
    } else {
        m_bufferHead = op;
    }
    m_bufferTail = op;
    ++m_bufferSize;
}

void EngineStreamSocket::PostFromSendOpBuffer() {
    if ( m_sendOpBufferFlag.load() == 0 ) {
        return;
    }
    MutexLock lock = LockMutex( *m_bufferLock );
    SendOp* const op = m_bufferHead;
    if ( op == nullptr ) {
        return;
    }
    m_bufferHead = op->m_bufferNext;
    if ( m_bufferHead == nullptr ) {
        m_bufferTail = nullptr;
    }
    --m_bufferSize;
    op->m_bufferNext = nullptr;
    op->m_inBuffer = false;
    if ( op->IsDisconnectMarker() ) {
        lock.Reset();
        try {
            ClearSendOpBuffer();
        } catch ( ... ) {
        }
        PostDisconnectEx();
        return;
    }
    try {
        op->PushSend();
    } catch ( ... ) {
        lock.Reset();
        AddReadySendOp( op );
        throw;
    }
}

void EngineStreamSocket::ClearSendOpBuffer() {
    if ( m_sendOpBufferFlag.load() == 0 ) {
        return;
    }
    SendOp* head = nullptr;
    {
        MutexLock const lock = LockMutex( *m_bufferLock );
        head = std::exchange( m_bufferHead, nullptr );
        m_bufferTail = nullptr;
        m_bufferSize = 0;
        m_sendOpBufferFlag.exchange( 0 );
    }
    while ( head != nullptr ) {
        SendOp* const op = head;
        head = op->m_bufferNext;
        op->m_bufferNext = nullptr;
        op->m_inBuffer = false;
        try {
            AddReadySendOp( op );
        } catch ( ... ) {
        }
    }
}

std::size_t EngineStreamSocket::GetSendOpBufferSize() const {
    MutexLock const lock = LockMutex( *m_bufferLock );
    return m_bufferSize;
}

void EngineStreamSocket::ReturnToAcceptReady() {
    ClearSendOpBuffer();
    SetThrottleIndex( 0 );
    m_network.AddAcceptReadyStreamSocket( this );
}

void EngineStreamSocket::ReturnToConnectReady() {
    ClearSendOpBuffer();
    SetThrottleIndex( 0 );
    m_network.AddConnectReadyStreamSocket( this );
}

void EngineStreamSocket::ConnectEx( SocketAddress const& destination, TimeDifference timeout ) {
    if ( !GetDisconnectedFlag() ) {
        throw IOCPConnectError( "Cannot connect using socket that is already connected", 0 );
    }
    if ( GetConnectPendingFlag() ) {
        throw IOCPConnectError( "Cannot connect using socket that is pending connection", 0 );
    }
    DoConnectEx( destination, timeout );
    Clock& clock = m_network.GetClock();
    double elapsed = 0;
    unsigned passes = 0;
    double step = 0.001;
    while ( timeout.Seconds() > elapsed && GetConnectPendingFlag() ) {
        double const remainingMs = double( unsigned( ( timeout.Seconds() - elapsed ) / 0.001 ) );
        double sleep = step * 1000 < remainingMs ? step : remainingMs / 1000;
        if ( sleep == 0 ) {
            sleep = 0.001;
        }
        clock.SleepFor( TimeDifference( sleep ) );
        elapsed += sleep;
        ++passes;
        step = passes <= 10    ? 0.001
               : passes <= 20  ? 0.002
               : passes <= 30  ? 0.004
               : passes <= 40  ? 0.008
               : passes <= 100 ? 0.016
               : passes <= 200 ? 0.05
                               : 0.1;
    }
    if ( !GetDisconnectedFlag() ) {
        return;
    }
    if ( GetConnectPendingFlag() ) {
        if ( !GetDisconnectedFlag() ) {
            return;
        }
        SetConnectTimedOutFlag( true );
        throw ConnectTimedOut( "Timed out waiting for connectex" );
    }
    throw IOCPConnectError(
        "Broke out of waiting loop because pending connectex failed: " + GetLastErrorMessage(),
        GetLastErrorCode() );
}

int IgnoreStream::Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) {
    return data.empty() ? 1 : 0;
}
