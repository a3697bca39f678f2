// PipeClientConnection.cpp - connecting, the exchange of one request and its answer, closing.

#include "HTTP/PipeClientConnection.h"

#include "Cryptosystem/SSLConnection.h"
#include "Cryptosystem/SSLContext.h"
#include "Foundation/LogStream.h"
#include "Network/Network.h"
#include "Network/SSLPipe.h"
#include "Network/StreamPump.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"

namespace {

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

}  // namespace

// What the pump delivers: clear pieces go to the receiver of the exchange in progress; the end
// of the connection is noted. Guarded by its own mutex, which the waiting caller sleeps on.
class PipeClientConnection::Inbox : public StreamPump::Stream {
public:
    explicit Inbox( ThreadModel& threadModel )
        : m_mutex( threadModel.NewMutex( false ) ), m_signal( m_mutex->NewConditionVariable() ) {}

    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        MutexLock const lock = LockMutex( *m_mutex );
        if ( data.empty() ) {
            closed = true;
            m_signal->Broadcast( lock );
            return 1;
        }
        if ( receiver && !enough ) {
            received = true;
            try {
                enough = receiver( data );
            } catch ( ... ) {
                enough = true;
            }
            m_signal->Broadcast( lock );
        }
        return 0;
    }

    Mutex& GetMutex() { return *m_mutex; }

    ConditionVariable& GetSignal() { return *m_signal; }

    Receiver receiver;
    bool enough = false;
    bool received = false;
    bool closed = false;

private:
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_signal;
};

PipeClientConnection::PipeClientConnection( Network& network,
                                            ThreadModel& threadModel,
                                            Clock& clock,
                                            std::shared_ptr<SSLContext> context,
                                            SocketAddress const& destination )
    : m_network( network ),
      m_threadModel( threadModel ),
      m_clock( clock ),
      m_context( std::move( context ) ),
      m_destination( destination ) {}

PipeClientConnection::~PipeClientConnection() {
    Disconnect();
}

bool PipeClientConnection::IsConnected() const {
    if ( !m_pump || !m_inbox ) {
        return false;
    }
    MutexLock const lock = LockMutex( m_inbox->GetMutex() );
    return !m_inbox->closed;
}

bool PipeClientConnection::Connect( TimeDifference timeout ) {
    if ( IsConnected() ) {
        return true;
    }
    Disconnect();
    try {
        OwnedStreamSocket socket( m_network.NewStreamSocket( m_destination, timeout ) );
        m_inbox = std::make_shared<Inbox>( m_threadModel );
        m_stream = std::make_shared<SSLPipeStream>( m_clock, m_threadModel, m_inbox, m_context );
        m_stream->GetPipe()->SetSSLConnection(
            Owned<SSLConnection*, DisposeByDeleting>( m_context->NewSSLConnection() ) );
        m_pump.reset( m_network.NewStreamPump() );
        m_pump->Start( std::move( socket ), m_destination, TimeDifference( 3600 ), m_stream );
        NeverStopped never;
        m_stream->GetPipe()->Handshake( *m_pump->GetSharedEndpoint(), timeout, never );
        return true;
    } catch ( ... ) {
        m_lastError = WhatOfCaughtException();
        KORVEL_LOG( 0, "SSLClientConnection: Failed to connect. " << m_lastError );
        Disconnect();
        throw;
    }
}

unsigned PipeClientConnection::Send( Range<std::uint8_t const*> head,
                                     Range<std::uint8_t const*> body,
                                     Receiver const& receiver,
                                     TimeDifference timeout ) {
    if ( !IsConnected() ) {
        throw DetailedException( "SSLClientConnectionNotConnected" );
    }
    {
        MutexLock const lock = LockMutex( m_inbox->GetMutex() );
        m_inbox->receiver = receiver;
        m_inbox->enough = false;
        m_inbox->received = false;
    }

    struct Forget {
        Inbox& inbox;

        ~Forget() {
            MutexLock const lock = LockMutex( inbox.GetMutex() );
            inbox.receiver = nullptr;
        }
    } const forget{ *m_inbox };

    try {
        SSLPipeEndpoint endpoint( m_pump->GetSharedEndpoint(), m_stream->GetPipe() );
        endpoint.Send( head );
        if ( !body.empty() ) {
            endpoint.Send( body );
        }
    } catch ( ... ) {
        m_lastError = WhatOfCaughtException();
        KORVEL_LOG( 0, "SSLClientConnection send failed: " << m_lastError );
        return 0;
    }
    MonotonicTime const deadline = m_clock.NowMonotonic() + timeout;
    MutexLock lock = LockMutex( m_inbox->GetMutex() );
    for ( ;; ) {
        if ( m_inbox->enough ) {
            return 1;
        }
        if ( m_inbox->closed ) {
            if ( m_inbox->received ) {
                return 1;
            }
            m_lastError = "SSLCLientConnection has failed to complete request.";
            return 0;
        }
        TimeDifference const remaining = deadline - m_clock.NowMonotonic();
        if ( remaining <= TimeDifference( 0 ) ) {
            return 2;
        }
        m_inbox->GetSignal().WaitFor( lock, remaining );
    }
}

void PipeClientConnection::Disconnect() {
    if ( m_pump ) {
        m_pump->Stop();
    }
    m_pump.reset();
    m_stream.reset();
    m_inbox.reset();
}
