// IOCPConnectionAcceptingPump.cpp - accepting on the server's completion engine.

#include "Network/IOCPConnectionAcceptingPump.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Network/IOCPNetwork.h"
#include "Network/Network.h"
#include "Runtime/StopException.h"

// The pump's thread that runs the callback: operations queue their connections here and return
// to the engine; the thread calls the callback and completes each operation in turn.
class AcceptDispatcher {
public:
    AcceptDispatcher() : m_thread( [this] { Loop(); } ) {}

    ~AcceptDispatcher() { Shutdown(); }

    AcceptDispatcher( AcceptDispatcher const& ) = delete;
    AcceptDispatcher& operator=( AcceptDispatcher const& ) = delete;

    void Enqueue( AcceptOp& op, SocketAddress const& peer, OwnedStreamSocket socket ) {
        {
            std::lock_guard<std::mutex> const lock( m_mutex );
            if ( !m_stop ) {
                m_items.push_back( Item{ &op, peer, std::move( socket ) } );
                m_changed.notify_all();
                return;
            }
        }
        // The pump is gone: the connection is closed and the operation retired.
        socket.Reset();
        op.Complete( true );
    }

    // Returns once every queued connection has had its callback.
    void WaitIdle() {
        std::unique_lock<std::mutex> lock( m_mutex );
        m_changed.wait( lock, [this] { return m_items.empty() && !m_running; } );
    }

    void Shutdown() {
        {
            std::lock_guard<std::mutex> const lock( m_mutex );
            m_stop = true;
            m_changed.notify_all();
        }
        if ( m_thread.joinable() ) {
            m_thread.join();
        }
    }

    std::atomic<std::uint32_t> error{ 0 };

private:
    struct Item {
        AcceptOp* op;
        SocketAddress peer;
        OwnedStreamSocket socket;
    };

    void Loop() {
        std::unique_lock<std::mutex> lock( m_mutex );
        for ( ;; ) {
            m_changed.wait( lock, [this] { return m_stop || !m_items.empty(); } );
            if ( m_items.empty() ) {
                return;
            }
            Item item = std::move( m_items.front() );
            m_items.pop_front();
            m_running = true;
            lock.unlock();
            bool const result = item.op->CallBack( item.peer, std::move( item.socket ) );
            item.op->Complete( result );
            lock.lock();
            m_running = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_items;
    bool m_running = false;
    bool m_stop = false;
    std::thread m_thread;
};

void IOCPListeningSocket::Stop() {
    SetStopFlag( true );
    DoClose();
}

EngineStreamSocket* IOCPListeningSocket::GetReadyStreamSocket( unsigned short const& family ) {
    return m_network.GetAcceptReadyStreamSocket( family );
}

EngineStreamSocket* AcceptOp::GetReadyStreamSocket( unsigned short const& family ) const {
    // clang-format off
    KORVEL_ASSERT( m_listenSocketPtr != NULL );
    // clang-format on
    return m_listenSocketPtr->GetReadyStreamSocket( family );
}

EngineStreamSocket* AcceptOp::GetAcceptSocket() const {
    // clang-format off
    KORVEL_ASSERT( m_acceptSocketPtr != NULL );
    // clang-format on
    return m_acceptSocketPtr;
}

void AcceptOp::ReturnAcceptSocket( bool failed ) {
    EngineStreamSocket* const socket = std::exchange( m_acceptSocketPtr, nullptr );
    if ( socket != nullptr ) {
        socket->SetFailureFlag( failed );
        socket->ReturnToAcceptReady();
    }
}

bool AcceptOp::CallBack( SocketAddress const& peer, OwnedStreamSocket socket ) {
    try {
        if ( !m_callback ) {
            throw std::bad_function_call();
        }
        return m_callback( peer, std::move( socket ) );
    } catch ( ... ) {
        KORVEL_LOG( 0, "AcceptOp::Run: Exception thrown handling AcceptOp: "
                           << WhatOfCaughtException() );
        return false;
    }
}

void AcceptOp::HandOver( SocketAddress const& peer, OwnedStreamSocket socket ) {
    if ( m_dispatcher ) {
        m_dispatcher->Enqueue( *this, peer, std::move( socket ) );
        return;
    }
    Complete( CallBack( peer, std::move( socket ) ) );
}

void AcceptOp::Complete( bool result ) {
    IOCPListeningSocket* const socket = m_listenSocketPtr;
    int const number = socket->DescriptorNumber();
    if ( !result ) {
        KORVEL_LOG( 90, "AcceptOp::Run, try to PostAccept, desc=" << number );
        for ( unsigned attempt = 0; !socket->GetStopFlag(); ) {
            try {
                PostAccept();
                break;
            } catch ( ... ) {
                if ( attempt == 201 ) {
                    KORVEL_LOG( 0, "AcceptOp::Run: Exception thrown trying to PostAccept: "
                                       << WhatOfCaughtException() );
                    break;
                }
                ++attempt;
                double const pause = attempt <= 10    ? 0.001
                                     : attempt <= 20  ? 0.002
                                     : attempt <= 30  ? 0.005
                                     : attempt <= 40  ? 0.01
                                     : attempt <= 50  ? 0.02
                                     : attempt <= 100 ? 0.05
                                                      : 0.1;
                std::this_thread::sleep_for( std::chrono::microseconds( long( pause * 1e6 ) ) );
            }
        }
    }
    KORVEL_LOG( 90, "Exit AcceptOp::Run, accept completed and re-posted, desc=" << number );
    // Last: the listening socket may be freed once its count is 0.
    socket->DecrementPendingCount();
}

IOCPConnectionAcceptingPump::IOCPConnectionAcceptingPump( Network& network )
    : m_network( network ), m_dispatcher( std::make_shared<AcceptDispatcher>() ) {}

IOCPConnectionAcceptingPump::~IOCPConnectionAcceptingPump() {
    for ( AcceptOp* op : m_spareOps ) {
        delete op;
    }
    for ( AcceptOp* op : m_acceptOps ) {
        delete op;
    }
    m_dispatcher->Shutdown();
}

bool IOCPConnectionAcceptingPump::GetErrorFlag() const {
    return m_dispatcher->error.load() != 0;
}

void IOCPConnectionAcceptingPump::ClearErrorFlag() {
    m_dispatcher->error.exchange( 0 );
}

SocketAddress IOCPConnectionAcceptingPump::GetListeningAddress() const {
    return m_current != nullptr ? m_current->Address() : SocketAddress();
}

void IOCPConnectionAcceptingPump::Start( SocketAddress const& address,
                                         AcceptFunction accept,
                                         unsigned backlog ) {
    if ( !IsStoppedFlag() ) {
        Stop();
    }
    ListeningSocket* const made = m_network.NewListeningSocket( address, backlog );
    auto* const iocpSocket = dynamic_cast<IOCPListeningSocket*>( made );
    if ( iocpSocket == nullptr ) {
        delete made;
    }
    // clang-format off
    KORVEL_ASSERT( iocpSocket != 0 );
    // clang-format on
    Start( *iocpSocket, std::move( accept ) );
    m_stoppedFlag.exchange( 0 );
}

IOCPConnectionAcceptingPump::AcceptFunction IOCPConnectionAcceptingPump::Guarded(
    IOCPListeningSocket& socket,
    AcceptFunction accept ) {
    AcceptDispatcher* const state = m_dispatcher.get();
    IOCPListeningSocket* const listening = &socket;
    return [state, listening, accept]( SocketAddress const& from, OwnedStreamSocket connection ) {
        if ( listening->GetStopFlag() ) {
            // Stop has set the flag and waits for the dispatcher: no callback after it.
            return true;
        }
        try {
            return accept( from, std::move( connection ) );
        } catch ( StopException const& ) {
            return false;
        } catch ( ... ) {
            state->error.exchange( 1 );
            throw;
        }
    };
}

void IOCPConnectionAcceptingPump::Start( IOCPListeningSocket& socket, AcceptFunction accept ) {
    if ( m_current != nullptr && m_current != &socket ) {
        Orphan( m_current );
    }
    m_current = &socket;
    AcceptFunction const callback = Guarded( socket, std::move( accept ) );
    TryCleanOrphanedSockets();
    m_acceptOps.resize( std::max<std::size_t>( m_acceptOps.size(), GetAcceptOpCount() ), nullptr );
    for ( AcceptOp*& op : m_acceptOps ) {
        if ( op == nullptr && !m_spareOps.empty() ) {
            op = m_spareOps.back();
            m_spareOps.pop_back();
        }
        if ( op == nullptr ) {
            op = NewAcceptOp( socket, callback );
        }
        // clang-format off
        KORVEL_ASSERT( op != NULL );
        // clang-format on
        op->Bind( &socket, callback, m_dispatcher );
    }
    PostAll( socket, callback );
}

void IOCPConnectionAcceptingPump::PostAll( IOCPListeningSocket& socket,
                                           AcceptFunction const& accept ) {
    unsigned failures = 0;
    unsigned replacements = 0;
    for ( std::size_t index = 0; index < m_acceptOps.size(); ) {
        try {
            m_acceptOps[index]->PostAccept();
            failures = 0;
            replacements = 0;
            ++index;
        } catch ( ... ) {
            ++failures;
            if ( failures <= 10 ) {
                continue;
            }
            delete m_acceptOps[index];
            m_acceptOps[index] = NewAcceptOp( socket, accept );
            // clang-format off
            KORVEL_ASSERT( m_acceptOps[index] != NULL );
            // clang-format on
            m_acceptOps[index]->Bind( &socket, accept, m_dispatcher );
            ++replacements;
            if ( replacements > 10 ) {
                throw;
            }
        }
    }
}

void IOCPConnectionAcceptingPump::Orphan( IOCPListeningSocket* socket ) {
    m_orphans.push_back( { socket, std::move( m_acceptOps ) } );
    m_acceptOps.clear();
}

void IOCPConnectionAcceptingPump::Stop() {
    if ( IsStoppedFlag() ) {
        return;
    }
    m_stoppedFlag.exchange( 1 );
    TryCleanOrphanedSockets();
    if ( m_current != nullptr ) {
        m_current->Stop();
        // A callback that began before the stop flag was set ends before Stop returns.
        m_dispatcher->WaitIdle();
        Orphan( std::exchange( m_current, nullptr ) );
    }
}

std::size_t IOCPConnectionAcceptingPump::TryCleanOrphanedSockets() {
    std::vector<struct Orphan> kept;
    for ( struct Orphan& orphan : m_orphans ) {
        if ( orphan.socket->GetPendingCount() > 0 ) {
            kept.push_back( std::move( orphan ) );
            continue;
        }
        for ( AcceptOp* op : orphan.ops ) {
            op->Bind( nullptr, AcceptFunction(), nullptr );
            m_spareOps.push_back( op );
        }
        delete orphan.socket;
    }
    m_orphans.swap( kept );
    return m_orphans.size();
}

void IOCPConnectionAcceptingPump::Clean() {
    if ( m_current != nullptr ) {
        try {
            m_current->Stop();
        } catch ( ... ) {
        }
        m_dispatcher->WaitIdle();
        Orphan( std::exchange( m_current, nullptr ) );
    }
    m_stoppedFlag.exchange( 1 );
    // Operations in flight finish within moments; one that an engine stopped under it never
    // will, and its socket and operations are then left allocated.
    for ( int i = 0; i < 500 && TryCleanOrphanedSockets() > 0; ++i ) {
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    if ( !m_orphans.empty() ) {
        KORVEL_LOG( 0, "Accepting pump: " << m_orphans.size()
                                          << " stopped listening sockets still have accept "
                                             "operations in flight; left allocated" );
        m_orphans.clear();
    }
}
