// ListeningSocket.cpp - accepting on epoll.

#include "Network/Linux/ListeningSocket.h"

#include <cerrno>
#include <typeinfo>

#include <boost/lockfree/queue.hpp>

#include "Foundation/LogStream.h"
#include "Network/IOCPNetwork.h"
#include "Network/Linux/StreamSocket.h"

namespace Linux {

namespace {

void const* PointerText( void const* pointer ) {
    return pointer;
}

}  // namespace

// ---- The accept operation ----

void AcceptOp::PostAccept() {
    if ( GetListeningSocket() != nullptr ) {
        GetListeningSocket()->DoAccept( *this );
    }
}

void AcceptOp::Run( ::IOCPSharedData&, unsigned, unsigned errorCode ) {
    KORVEL_LOG( 90, "Enter completed AcceptOp::Run" );
    auto* const socket = dynamic_cast<ListeningSocket*>( GetListeningSocket() );
    if ( socket == nullptr ) {
        throw IOCPAcceptError( "AcceptOp has null listenSocketPtr", 0 );
    }
    int const number = socket->DescriptorNumber();
    if ( socket->GetStopFlag() ) {
        KORVEL_LOG( 90, "Exit AcceptOp::Run, stop flag set, desc=" << number );
        // A connection accepted before the stop is closed; the socket goes back to the pool.
        ReturnAcceptSocket( errorCode != 0 );
        socket->DecrementPendingCount();
        return;
    }
    OwnedStreamSocket owned;
    try {
        if ( errorCode != 0 ) {
            throw IOCPAcceptError( "AcceptOp Failed ", errorCode );
        }
        EngineStreamSocket* const accepted = GetAcceptSocketPtr();
        if ( accepted == nullptr ) {
            throw IOCPAcceptError( "AcceptOp has null or non-linux acceptSocketPtr", 0 );
        }
        KORVEL_LOG( 90, "AcceptOp::Run, no error, call handler, desc="
                            << number << " ptr=" << PointerText( accepted ) );
        accepted->SetAcceptFlag( true );
        accepted->SetDisconnectedFlag( false );
        owned = OwnedStreamSocket( accepted );
        SetAcceptSocket( nullptr );
    } catch ( ... ) {
        KORVEL_LOG( 0, "AcceptOp::Run: Exception thrown handling AcceptOp: "
                           << WhatOfCaughtException() );
        ReturnAcceptSocket( true );
        Complete( false );
        return;
    }
    HandOver( m_peer, std::move( owned ) );
}

// ---- The listening socket ----

::Linux::IOCP& LinuxEngineOf( IOCPNetwork& network, char const* failure ) {
    auto* const engine = dynamic_cast<::Linux::IOCP*>( network.GetIOCP() );
    if ( engine == nullptr ) {
        throw IOCPException( failure, 0 );
    }
    return *engine;
}

// What the engine reaches: the descriptor, the queue of posted operations and the accepting step.
class ListeningSocket::Selectable : public SelectableSocket {
public:
    Selectable( SocketDescriptor descriptor, IOCPNetwork& network )
        : m_network( network ),
          m_descriptor( descriptor ),
          m_lock( network.GetThreadModel().NewMutex( false ) ) {}

    // A listening socket keeps no readiness: the accepting step accepts until EAGAIN.
    void SetReady( int ) override {}

    SocketDescriptor& GetDescriptor() override { return m_descriptor; }

    bool RunNextOp( ::Linux::IOCPSharedData& shared ) override;

    int Number() const { return m_descriptor.Descriptor(); }

    // False when the socket is closed already: the operation would wait for ever.
    bool Push( AcceptOp* op ) {
        MutexLock const lock = LockMutex( *m_lock );
        if ( !m_descriptor.IsValid() ) {
            return false;
        }
        m_ops.push( op );
        // The accepting step went hungry: a connection may wait that no event announces again.
        if ( m_hungry.exchange( 0 ) != 0 ) {
            LinuxEngineOf( m_network, "LinuxListeningSocket: non-linux IOCP ptr." )
                .PushPendingSocket( *this );
        }
        return true;
    }

    // Closes the descriptor and answers the operations that were still queued.
    std::vector<AcceptOp*> Close() {
        std::vector<AcceptOp*> queued;
        MutexLock const lock = LockMutex( *m_lock );
        if ( m_descriptor.IsValid() ) {
            CloseSocket( m_descriptor );
        }
        m_descriptor = SocketDescriptor();
        AcceptOp* op = nullptr;
        while ( m_ops.pop( op ) ) {
            queued.push_back( op );
        }
        return queued;
    }

    std::size_t QueuedCount() {
        MutexLock const lock = LockMutex( *m_lock );
        std::vector<AcceptOp*> ops;
        AcceptOp* op = nullptr;
        while ( m_ops.pop( op ) ) {
            ops.push_back( op );
        }
        for ( AcceptOp* each : ops ) {
            m_ops.push( each );
        }
        return ops.size();
    }

private:
    IOCPNetwork& m_network;
    SocketDescriptor m_descriptor;
    boost::lockfree::queue<AcceptOp*> m_ops{ 0 };
    std::atomic<std::uint32_t> m_hungry{ 0 };
    Owned<Mutex*, DisposeByDeleting> m_lock;
};

bool ListeningSocket::Selectable::RunNextOp( ::Linux::IOCPSharedData& shared ) {
    MutexLock const lock = LockMutex( *m_lock );
    int const number = m_descriptor.Descriptor();
    KORVEL_LOG( 90, "Enter ListeningSocket::RunNextOp, desc=" << number );
    for ( ;; ) {
        if ( shared.GetStopFlag() || !m_descriptor.IsValid() ) {
            KORVEL_LOG( 90, "No longer ready for accept, return false, desc=" << number );
            return false;
        }
        AcceptOp* op = nullptr;
        if ( !m_ops.pop( op ) ) {
            // The flag first, then a second look: a post that missed the flag is seen here,
            // one that saw it queues this socket again.
            m_hungry.store( 1 );
            if ( !m_ops.pop( op ) ) {
                KORVEL_LOG( 10, "No pending AcceptOp, wait for one to be posted, desc="
                                    << number );
                return false;
            }
            m_hungry.store( 0 );
        }
        auto* const accepted = dynamic_cast<StreamSocket*>( op->GetAcceptSocketPtr() );
        if ( accepted == nullptr ) {
            throw IOCPAcceptError( "RunNextOp:AcceptOp has null or non-linux acceptSocketPtr", 0 );
        }
        try {
            SocketDescriptor const descriptor = Accept( m_descriptor, op->Peer() );
            accepted->SetDescriptor( descriptor );
            ::Linux::IOCP& engine =
                LinuxEngineOf( m_network, "LinuxListeningSocket:RunNextOp non-linux IOCP ptr." );
            engine.AssociateSocket( static_cast<SelectableSocket&>( *accepted ),
                                    SelectableSocketKind::Stream );
            op->SetResult( 0, 0 );
            KORVEL_LOG( 90, "Post successful completed AcceptOp, desc="
                                << number << " ptr=" << PointerText( accepted ) );
            shared.PostOp( *op );
        } catch ( ErrnoException const& e ) {
            if ( e.ErrorNumber() == EAGAIN || e.ErrorNumber() == EWOULDBLOCK ) {
                m_ops.push( op );
                KORVEL_LOG( 90, "Push AcceptOp back on queue, reset accept ready flag, desc="
                                    << number << " ptr=" << PointerText( accepted ) );
                KORVEL_LOG( 90, "No longer ready for accept, return false, desc=" << number );
                return false;
            }
            op->SetResult( 0, unsigned( e.ErrorNumber() ) );
            KORVEL_LOG( 90, "Post failed completed AcceptOp, desc="
                                << number << ", errno = " << e.ErrorNumber()
                                << " ptr=" << PointerText( accepted ) );
            shared.PostOp( *op );
        } catch ( ... ) {
            unsigned const code = errno != 0 ? unsigned( errno ) : 4294967295u;
            op->SetResult( 0, code );
            KORVEL_LOG( 90, "Post failed completed AcceptOp, desc="
                                << number << ", errno = " << code
                                << " ptr=" << PointerText( accepted ) );
            shared.PostOp( *op );
        }
    }
}

ListeningSocket::ListeningSocket( SocketDescriptor descriptor, IOCPNetwork& network )
    : IOCPListeningSocket( network ),
      m_selectable( new Selectable( descriptor, network ) ),
      m_address( GetSocketName( descriptor ) ) {}

ListeningSocket::~ListeningSocket() {
    if ( m_selectable->GetDescriptor().IsValid() ) {
        try {
            Stop();
        } catch ( ... ) {
        }
    }
    m_selectable->ReleaseSelectableSocket();
}

int ListeningSocket::DescriptorNumber() const {
    return m_selectable->Number();
}

void ListeningSocket::RegisterWith( IOCP& engine ) {
    engine.AssociateSocket( *m_selectable, SelectableSocketKind::Listening );
}

unsigned ListeningSocket::EngineHoldsForTesting() const {
    return m_selectable->HoldCountForTesting();
}

::StreamSocket* ListeningSocket::NewAcceptedConnection( SocketAddress& peer ) {
    SocketDescriptor const accepted = Accept( m_selectable->GetDescriptor(), peer );
    return new StreamSocket( accepted, peer.Family().FamilyCode(), GetNetwork(),
                             GetNetwork().GetMaxBytesPerSend() );
}

bool ListeningSocket::IsReceivePending( unsigned milliseconds ) {
    return ::Linux::IsReceivePending( m_selectable->GetDescriptor(), milliseconds );
}

std::size_t ListeningSocket::QueuedAcceptCountForTesting() {
    return m_selectable->QueuedCount();
}

void ListeningSocket::DoAccept( ::AcceptOp& op ) {
    auto* const linuxOp = dynamic_cast<AcceptOp*>( &op );
    if ( linuxOp == nullptr ) {
        throw IOCPAcceptError( "Non-linux AcceptOp passed to linux listening socket", 0 );
    }
    if ( linuxOp->GetAcceptSocketPtr() == nullptr ) {
        linuxOp->SetAcceptSocket(
            linuxOp->GetReadyStreamSocket( m_address.Family().FamilyCode() ) );
    }
    IncrementPendingCount();
    // A callback's re-post can race the close that drained the queue: end it here instead.
    if ( !m_selectable->Push( linuxOp ) ) {
        linuxOp->ReturnAcceptSocket( false );
        DecrementPendingCount();
    }
}

void ListeningSocket::DoClose() {
    int const number = DescriptorNumber();
    KORVEL_LOG( 90, "LinuxListeningSocket::DoClose: enter, desc=" << number );
    ::Linux::IOCP& engine = LinuxEngineOf( GetNetwork(), "LinuxListeningSocket: non-linux IOCP ptr." );
    try {
        engine.DisAssociateSocket( *m_selectable );
    } catch ( ... ) {
        KORVEL_LOG( 10, "LinuxListeningSocket::DoClose: " << WhatOfCaughtException() );
    }
    // Queued operations will never accept: they end here, as their Run would on a stopped
    // socket, and give their sockets back.
    for ( AcceptOp* op : m_selectable->Close() ) {
        op->ReturnAcceptSocket( false );
        DecrementPendingCount();
    }
    KORVEL_LOG( 90, "LinuxListeningSocket::DoClose: closed, reset ready flag, pendingCount="
                        << GetPendingCount() << ", desc=" << number );
    std::shared_ptr<::Linux::IOCPSharedData> shared;
    try {
        shared = engine.GetLinuxSharedData();
    } catch ( ... ) {
    }
    for ( int n = 1; shared && n <= 60 && GetPendingCount() > 0; ++n ) {
        double const pause = n <= 10   ? 0.001
                             : n <= 20 ? 0.002
                             : n <= 30 ? 0.005
                             : n <= 40 ? 0.01
                             : n <= 50 ? 0.02
                                       : 0.05;
        shared->Sleep( TimeDifference( pause ) );
    }
    KORVEL_LOG( 90, "LinuxListeningSocket::DoClose: exit, pendingCount=" << GetPendingCount() );
}

// ---- The pump ----

ConnectionAcceptingPump::~ConnectionAcceptingPump() {
    try {
        Clean();
    } catch ( ... ) {
    }
}

::AcceptOp* ConnectionAcceptingPump::NewAcceptOp( IOCPListeningSocket& socket,
                                                  AcceptFunction callback ) {
    if ( dynamic_cast<ListeningSocket*>( &socket ) == nullptr ) {
        throw IOCPException(
            "LinuxIOCPException non Linux listening socket passed to Linux connection accepting "
            "pump NewAcceptOp",
            0 );
    }
    return new AcceptOp( &socket, std::move( callback ) );
}

}  // namespace Linux
