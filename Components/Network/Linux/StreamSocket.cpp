// StreamSocket.cpp - the server engine's stream socket on epoll and its Linux operations.

#include "Network/Linux/StreamSocket.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include <boost/lockfree/queue.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Network/IOCPNetwork.h"

namespace Linux {

namespace {

// The error code of a failed operation: errno, or all ones when the failure set none.
unsigned FailureCode() {
    return errno != 0 ? unsigned( errno ) : 4294967295u;
}

void const* PointerText( void const* pointer ) {
    return pointer;
}

}  // namespace

// ---- Operations ----

SendOp::SendOp( EngineStreamSocket* socket, unsigned size )
    : ::SendOp( socket, size ),
      m_buffer( static_cast<std::uint8_t*>( std::malloc( std::size_t( size ) + 32 ) ) ),
      m_capacity( size + 32 ),
      m_length( 0 ) {
    // clang-format off
    KORVEL_ASSERT( m_buffer != NULL );
    // clang-format on
}

SendOp::SendOp( bool disconnectMarker )
    : ::SendOp( disconnectMarker ), m_buffer( nullptr ), m_capacity( 0 ), m_length( 0 ) {}

SendOp::~SendOp() {
    std::free( m_buffer );
}

void SendOp::CopyData( Range<std::uint8_t const*> data ) {
    if ( data.size() > m_capacity ) {
        throw IOCPException( "SendOp buffer is smaller than posted data size", 0 );
    }
    if ( !data.empty() ) {
        std::memcpy( m_buffer, data.begin(), data.size() );
    }
    m_length = unsigned( data.size() );
}

unsigned SendOp::DoSend() {
    auto* const socket = dynamic_cast<StreamSocket*>( GetSocketPtr() );
    if ( socket == nullptr ) {
        throw IOCPException( "LinuxDoSend has null socketPtr, or non-linux socketPtr", 0 );
    }
    KORVEL_LOG( 90, "Linux::SendOp::DoSend: push send op, size="
                        << m_length << ", desc=" << socket->DescriptorNumber() );
    unsigned const length = m_length;
    socket->PushPendingSendOp( this );
    return length;
}

bool DisconnectOp::IsDisconnectSuccess( unsigned errorCode ) const {
    return errorCode == 0 || errorCode == ENOTCONN;
}

void ReadUntilClosedOp::DoPostReceive() {
    auto* const socket = dynamic_cast<StreamSocket*>( GetSocketPtr() );
    if ( socket == nullptr ) {
        throw IOCPException( "LinuxIOCPException: ReadUntilClosed has null or non-linux socketPtr",
                             0 );
    }
    m_sequence.store( GetSocketSequenceNumber() );
    socket->PushPendingReadOp( this );
}

EngineReadUntilClosedOp::ReadResult ReadUntilClosedOp::ReadReady( Range<std::uint8_t*> buffer ) {
    auto* const socket = dynamic_cast<StreamSocket*>( GetSocketPtr() );
    if ( socket == nullptr ) {
        return ReadResult{};
    }
    return socket->ReadForOp( buffer, m_sequence.load(), m_readyMark.load() );
}

// ---- The socket ----

struct StreamSocket::Queues {
    boost::lockfree::queue<ConnectOp*> connects{ 0 };
    boost::lockfree::queue<SendOp*> sends{ 0 };
    boost::lockfree::queue<ReadUntilClosedOp*> reads{ 0 };
    std::atomic<SendOp*> held{ nullptr };
};

StreamSocket::StreamSocket( SocketDescriptor descriptor,
                            unsigned short family,
                            IOCPNetwork& network,
                            unsigned sendOpSize )
    : EngineStreamSocket( family, network, sendOpSize ),
      m_disconnectOp( this ),
      m_connectOp( this ),
      m_disconnectMarker( true ),
      m_queues( new Queues() ),
      m_descriptor( descriptor ),
      m_descriptorLock( network.GetThreadModel().NewMutex( false ) ),
      m_sendLock( network.GetThreadModel().NewMutex( false ) ) {
    m_disconnectMarker.SetSocketPtr( this );
}

StreamSocket::~StreamSocket() = default;

SocketDescriptor StreamSocket::Descriptor() const {
    MutexLock const lock = LockMutex( *m_descriptorLock );
    return m_descriptor;
}

SocketDescriptor& StreamSocket::GetDescriptor() {
    return m_descriptor;
}

int StreamSocket::DescriptorNumber() const {
    return m_descriptor.Descriptor();
}

void StreamSocket::SetDescriptor( IOCPSocketDescriptor const& descriptor ) {
    auto const& linuxDescriptor = dynamic_cast<SocketDescriptor const&>( descriptor );
    MutexLock const lock = LockMutex( *m_descriptorLock );
    m_descriptor = linuxDescriptor;
    // Readiness of an earlier connection says nothing about this one: the registration of the
    // new descriptor reports what is ready now.
    m_readConsumed.store( m_readReady.load() );
    m_writeConsumed.store( m_writeReady.load() );
}

void StreamSocket::CloseAndForgetDescriptor() {
    MutexLock const lock = LockMutex( *m_descriptorLock );
    if ( !m_descriptor.IsValid() ) {
        return;
    }
    if ( auto* const engine = dynamic_cast<::Linux::IOCP*>( GetNetwork().GetIOCP() ) ) {
        try {
            engine->DisAssociateSocket( static_cast<SelectableSocket&>( *this ) );
        } catch ( ... ) {
            // A stopped engine has no registration left to remove.
        }
    }
    CloseSocket( m_descriptor );
    m_descriptor = SocketDescriptor();
    IncrementSequenceNumber();
    SetDisconnectedFlag( true );
}

void StreamSocket::CloseDescriptor() {
    CloseAndForgetDescriptor();
}

SocketAddress StreamSocket::Address() const {
    return GetSocketName( Descriptor() );
}

SplitRange<std::uint8_t*> StreamSocket::Receive( SplitRange<std::uint8_t*> buffer ) {
    return ::Linux::Receive( Descriptor(), buffer, 0 );
}

void StreamSocket::ShutdownInput() {
    ::Linux::Shutdown( Descriptor(), SHUT_RD );
}

void StreamSocket::ShutdownOutput() {
    ::Linux::Shutdown( Descriptor(), SHUT_WR );
}

bool StreamSocket::IsReceivePending( unsigned milliseconds ) {
    return ::Linux::IsReceivePending( Descriptor(), milliseconds );
}

void StreamSocket::DoSend( Range<std::uint8_t const*> data ) {
    ::Linux::DoSend( Descriptor(), data, 0 );
}

std::string StreamSocket::GetLastErrorMessage() const {
    char buffer[1024] = "NoErrorMessage";
    char const* const text = strerror_r( errno, buffer, sizeof buffer );
    return text != nullptr && *text != 0 ? std::string( text ) : std::string( "NoErrorMessage" );
}

std::size_t StreamSocket::QueuedSendCountForTesting() {
    MutexLock const lock = LockMutex( *m_sendLock );
    std::vector<SendOp*> ops;
    SendOp* op = nullptr;
    while ( m_queues->sends.pop( op ) ) {
        ops.push_back( op );
    }
    for ( SendOp* each : ops ) {
        m_queues->sends.push( each );
    }
    return ops.size() + ( m_queues->held.load() != nullptr ? 1 : 0 );
}

::Linux::IOCP& StreamSocket::LinuxEngine( char const* failure ) const {
    auto* const engine = dynamic_cast<::Linux::IOCP*>( GetNetwork().GetIOCP() );
    if ( engine == nullptr ) {
        throw IOCPException( failure, 0 );
    }
    return *engine;
}

void StreamSocket::MakePending( char const* failure, char const* line ) {
    if ( LinuxEngine( failure ).PushPendingSocket( *this ) ) {
        KORVEL_LOG( 90, line << DescriptorNumber() );
    }
}

void StreamSocket::PushPendingSendOp( SendOp* op ) {
    KORVEL_LOG( 90, "LinuxStreamSocket::PushPendingSendOp: desc=" << DescriptorNumber() );
    if ( m_shutdown.load() != 0 ) {
        throw IOCPException( "LinuxStreamSocket:PushPendingSendOp: HasBeenShutdown", 0 );
    }
    if ( GetDisconnectPendingFlag() && op != &m_disconnectMarker ) {
        throw IOCPException( "LinuxStreamSocket:PushPendingSendOp: DisconnectPending", 0 );
    }
    // A writable socket with nothing queued sends at once on this thread: one hand-over to the
    // pending-socket threads fewer on the way of every answer.
    if ( TrySendNow( op ) ) {
        return;
    }
    m_queues->sends.push( op );
    MakePending( "LinuxStreamSocket:PushPendingSendOp non-linux IOCP ptr.",
                 "LinuxStreamSocket::PushPendingSendOp: push socket onto pending queue, desc=" );
}

void StreamSocket::PushPendingReadOp( ReadUntilClosedOp* op ) {
    KORVEL_LOG( 90, "LinuxStreamSocket::PushPendingReadOp: desc=" << DescriptorNumber() );
    if ( m_shutdown.load() != 0 ) {
        throw IOCPException( "LinuxStreamSocket:PushPendingReadOp: HasBeenShutdown", 0 );
    }
    if ( GetDisconnectPendingFlag() ) {
        throw IOCPException( "LinuxStreamSocket:PushPendingReadOp: DisconnectPending", 0 );
    }
    m_queues->reads.push( op );
    MakePending( "LinuxStreamSocket:PushPendingReadOp non-linux IOCP ptr.",
                 "LinuxStreamSocket::PushPendingReadOp: push socket onto pending queue, desc=" );
}

void StreamSocket::SetReady( int events ) {
    // A reset or hang-up ends both directions: the waiting read learns of the end, the waiting
    // send of the failure.
    unsigned const end = EPOLLERR | EPOLLHUP;
    if ( ( unsigned( events ) & ( EPOLLIN | EPOLLRDHUP | end ) ) != 0 ) {
        m_readReady.fetch_add( 1 );
    }
    if ( ( unsigned( events ) & ( EPOLLOUT | end ) ) != 0 ) {
        m_writeReady.fetch_add( 1 );
    }
}

bool StreamSocket::IsReadable() const {
    return m_readReady.load() != m_readConsumed.load();
}

bool StreamSocket::IsWritable() const {
    return m_writeReady.load() != m_writeConsumed.load();
}

bool StreamSocket::HasSendWork() const {
    return m_queues->held.load() != nullptr || !m_queues->sends.empty();
}

bool StreamSocket::RunNextOp( ::Linux::IOCPSharedData& shared ) {
    KORVEL_LOG( 90, "LinuxStreamSocket::RunNextOp: desc=" << DescriptorNumber() );
    std::uint32_t const writeReady = m_writeReady.load();
    if ( IsWritable() || m_shutdown.load() != 0 ) {
        ConnectOp* connect = nullptr;
        if ( m_queues->connects.pop( connect ) ) {
            int const number = DescriptorNumber();
            KORVEL_LOG( 90, "LinuxStreamSocket::RunNextOp: ConnectOp, desc=" << number );
            int error = 0;
            socklen_t length = sizeof error;
            if ( ::getsockopt( number, SOL_SOCKET, SO_ERROR, &error, &length ) != 0 ) {
                error = errno;
            }
            connect->SetResult( 0, std::uint32_t( error ) );
            KORVEL_LOG( 90,
                        "RunNextOp: Post ConnectOp, desc=" << number << ", errorCode = " << error );
            shared.PostOp( *connect );
        }
        if ( HasSendWork() ) {
            RunSend( shared, writeReady );
        }
    }
    if ( IsReadable() || m_shutdown.load() != 0 ) {
        RunRead( shared );
    }
    if ( m_shutdown.load() != 0 && m_queues->reads.empty() && !HasSendWork() &&
         m_shutdown.exchange( 0 ) != 0 ) {
        KORVEL_LOG( 90, "RunNextOp: Post DisconnectOp, desc=" << DescriptorNumber() );
        shared.PostOp( m_disconnectOp );
    }
    return ( IsReadable() && !m_queues->reads.empty() ) ||
           ( IsWritable() && ( HasSendWork() || !m_queues->connects.empty() ) ) ||
           m_shutdown.load() != 0;
}

void StreamSocket::RunSend( ::Linux::IOCPSharedData& shared, std::uint32_t writeReady ) {
    MutexLock const lock = LockMutex( *m_sendLock );
    SendOp* op = m_queues->held.exchange( nullptr );
    if ( op == nullptr && !m_queues->sends.pop( op ) ) {
        return;
    }
    int const number = DescriptorNumber();
    if ( op == &m_disconnectMarker ) {
        KORVEL_LOG( 90, "RunNextOp: DisconnectOp, calling shutdown, desc=" << number );
        if ( m_shutdown.exchange( 1 ) == 0 ) {
            int const result = ::shutdown( number, SHUT_RDWR );
            m_disconnectOp.SetResult( 0, result != 0 ? std::uint32_t( errno ) : 0 );
        }
        return;
    }
    KORVEL_LOG( 90, "RunNextOp: SendOp popped, desc=" << number );
    SendData( shared, op, writeReady );
}

bool StreamSocket::TrySendNow( SendOp* op ) {
    std::uint32_t const writeReady = m_writeReady.load();
    if ( op == &m_disconnectMarker || !IsWritable() || HasSendWork() ) {
        return false;
    }
    std::shared_ptr<::Linux::IOCPSharedData> shared;
    try {
        shared = LinuxEngine( "LinuxStreamSocket:PushPendingSendOp non-linux IOCP ptr." )
                     .GetLinuxSharedData();
    } catch ( ... ) {
        return false;
    }
    MutexLock const lock = LockMutex( *m_sendLock );
    // Only with nothing before it: a send queued or held meanwhile keeps its place.
    if ( HasSendWork() ) {
        return false;
    }
    SendData( *shared, op, writeReady );
    if ( HasSendWork() && IsWritable() ) {
        // The rest of a short send goes out from the pending-socket threads.
        MakePending( "LinuxStreamSocket:PushPendingSendOp non-linux IOCP ptr.",
                     "LinuxStreamSocket::PushPendingSendOp: push socket onto pending queue, "
                     "desc=" );
    }
    return true;
}

void StreamSocket::SendData( ::Linux::IOCPSharedData& shared,
                             SendOp* op,
                             std::uint32_t writeReady ) {
    int const number = DescriptorNumber();
    try {
        if ( m_shutdown.load() != 0 ) {
            errno = ESHUTDOWN;
            throw IOCPException( "RunNextOp:SendOp: HasBeenShutdown", 0 );
        }
        Range<std::uint8_t const*> const data = op->GetData();
        unsigned const sent = TrySend( m_descriptor, data, 0 );
        if ( sent == 0 && !data.empty() ) {
            KORVEL_LOG( 10, "RunNextOp: 0 bytes sent, pushing SendOp back onto queue, desc="
                                << number );
            m_queues->held.store( op );
            return;
        }
        if ( sent < data.size() ) {
            auto* const rest = dynamic_cast<SendOp*>( GetReadySendOp() );
            // clang-format off
            KORVEL_ASSERT( rest != NULL );
            // clang-format on
            rest->CopyData( Range<std::uint8_t const*>( data.begin() + sent, data.end() ) );
            op->TruncateData( sent );
            KORVEL_LOG( 90, "RunNextOp: only "
                                << sent
                                << " bytes sent, pushing remaining data in new SendOp back onto "
                                   "queue, desc="
                                << number );
            m_queues->held.store( rest );
        }
        op->SetResult( sent, 0 );
        KORVEL_LOG( 90, "RunNextOp: Posting SendOp, desc=" << number << ", sentLength = " << sent );
        shared.PostOp( *op );
    } catch ( ErrnoException const& e ) {
        if ( e.ErrorNumber() == EAGAIN ) {
            KORVEL_LOG( 90,
                        "RunNextOp: Pushing SendOp back onto queue, resetting ReadyForWrite flag, "
                        "desc="
                            << number );
            m_queues->held.store( op );
            m_writeConsumed.store( writeReady );
            std::atomic_thread_fence( std::memory_order_seq_cst );
            return;
        }
        errno = e.ErrorNumber();
        KORVEL_LOG( 90, "RunNextOp: Caught exception: " << e.what() );
        op->SetResult( 0, FailureCode() );
        KORVEL_LOG( 90, "RunNextOp: Post failed SendOp, desc=" << number
                                                              << ", errno = " << FailureCode() );
        shared.PostOp( *op );
    } catch ( ... ) {
        unsigned const code = FailureCode();
        KORVEL_LOG( 90, "RunNextOp: Caught exception: " << WhatOfCaughtException() );
        op->SetResult( 0, code );
        KORVEL_LOG( 90, "RunNextOp: Post failed SendOp, desc=" << number << ", errno = " << code );
        shared.PostOp( *op );
    }
}

void StreamSocket::RunRead( ::Linux::IOCPSharedData& shared ) {
    std::uint32_t const readReady = m_readReady.load();
    ReadUntilClosedOp* op = nullptr;
    if ( !m_queues->reads.pop( op ) ) {
        return;
    }
    KORVEL_LOG( 90, "RunNextOp: ReadOp popped, desc=" << DescriptorNumber() );
    // The worker reads; a read that would block marks the readiness consumed up to here.
    op->SetReadyMark( readReady );
    op->SetResult( 0, 0 );
    KORVEL_LOG( 90, "RunNextOp: Post ReadOp, desc=" << DescriptorNumber() );
    shared.PostOp( *op );
}

EngineReadUntilClosedOp::ReadResult StreamSocket::ReadForOp( Range<std::uint8_t*> buffer,
                                                             std::uint32_t sequence,
                                                             std::uint32_t readyMark ) {
    EngineReadUntilClosedOp::ReadResult result;
    MutexLock const lock = LockMutex( *m_descriptorLock );
    if ( GetSequenceNumber() != sequence || !m_descriptor.IsValid() ) {
        // The connection the read was for is over; to its pump that is the end of the stream.
        return result;
    }
    ssize_t const n =
        ::recv( m_descriptor.Descriptor(), buffer.begin(), buffer.size(), MSG_DONTWAIT );
    if ( n >= 0 ) {
        result.bytes = std::size_t( n );
        if ( result.bytes < buffer.size() ) {
            // A short read took all there was: what arrives later raises the ready count again,
            // so the next read waits for that event instead of meeting EAGAIN first.
            m_readConsumed.store( readyMark );
            std::atomic_thread_fence( std::memory_order_seq_cst );
        }
        return result;
    }
    int const error = errno;
    if ( error == EAGAIN || error == EWOULDBLOCK ) {
        KORVEL_LOG( 90,
                    "RunNextOp: Pushing ReadOp back onto queue, resetting ReadyForRead flag, desc="
                        << m_descriptor.Descriptor() );
        m_readConsumed.store( readyMark );
        std::atomic_thread_fence( std::memory_order_seq_cst );
        result.wouldBlock = true;
        return result;
    }
    KORVEL_LOG( 90, "RunNextOp: Post failed ReadOp, desc=" << m_descriptor.Descriptor()
                                                          << ", errno = " << error );
    result.errorCode = unsigned( error );
    return result;
}

void StreamSocket::DoDisconnectEx() {
    if ( GetDisconnectedFlag() ) {
        return;
    }
    if ( !IsIOCPRunning() ) {
        DoDisconnectNow();
        return;
    }
    KORVEL_LOG( 90,
                "LinuxStreamSocket::DoDisconnectEx: push disconnect op, desc=" << DescriptorNumber() );
    if ( GetFailureFlag() ) {
        // A peer that stopped reading would hold the disconnect behind its sends for good: shut
        // the socket down now, so the waiting sends fail and the marker follows them at once.
        ::shutdown( DescriptorNumber(), SHUT_RDWR );
    }
    PushPendingSendOp( &m_disconnectMarker );
}

void StreamSocket::DoDisconnectNow() {
    int const number = DescriptorNumber();
    KORVEL_LOG( 90, "LinuxStreamSocket::DoDisconnectNow: call shutdown, desc="
                        << number << " ptr=" << PointerText( this ) );
    int const result = ::shutdown( number, SHUT_RDWR );
    int const error = result != 0 ? errno : 0;
    SetDisconnectPendingFlag( false );
    bool const failed = error != 0 && error != ENOTCONN;
    SetFailureFlag( failed );
    if ( GetAcceptFlag() ) {
        ReturnToAcceptReady();
    } else {
        ReturnToConnectReady();
    }
    if ( failed ) {
        throw IOCPDisconnectError( "Failed in asynchronous disconnectex", unsigned( error ) );
    }
}

void StreamSocket::DoConnectEx( SocketAddress const& destination, TimeDifference timeout ) {
    SetConnectTimedOutFlag( false );
    SetConnectPendingFlag( true );
    if ( IsIOCPRunning() ) {
        try {
            ::Linux::Connect( Descriptor(), destination, timeout );
        } catch ( ... ) {
            SetConnectPendingFlag( false );
            throw;
        }
        m_queues->connects.push( &m_connectOp );
        if ( LinuxEngine( "LinuxStreamSocket:ConnectEx non-linux IOCP ptr." )
                 .PushPendingSocket( *this ) ) {
            KORVEL_LOG( 90, "LinuxStreamSocket::DoConnectEx: push socket onto pending queue, desc="
                                << DescriptorNumber() << " ptr=" << PointerText( this ) );
        }
        return;
    }
    try {
        ::Linux::Connect( Descriptor(), destination, timeout );
    } catch ( ... ) {
        SetConnectPendingFlag( false );
        throw;
    }
    SetConnectPendingFlag( false );
    SetDisconnectedFlag( false );
}

}  // namespace Linux
