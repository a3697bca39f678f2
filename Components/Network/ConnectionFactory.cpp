// ConnectionFactory.cpp - opening outgoing connections in plain, TLS or symmetric-cipher mode.

#include "Network/ConnectionFactory.h"

#include <algorithm>

#include "Cryptosystem/SSLConnection.h"
#include "Cryptosystem/SSLContext.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Cryptosystem/SymmetricKey.h"
#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"
#include "Network/MessageEndpoint.h"
#include "Network/Network.h"
#include "Network/SSLPipe.h"
#include "Network/SSLSessionStore.h"
#include "Network/SymmetricCipherPipe.h"
#include "Runtime/Clock.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"

namespace {

// Stands in for the caller's stream while an optional TLS handshake runs, so that nothing
// reaches the caller from a connection that may still be dropped. Clear data before the target
// is set ends the connection.
class DeferStream : public StreamPump::Stream {
public:
    explicit DeferStream( ThreadModel const& threadModel )
        : m_mutex( threadModel.NewMutex( false ) ) {}

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override {
        std::shared_ptr<StreamPump::Stream> target;
        {
            MutexLock const lock = LockMutex( *m_mutex );
            if ( !m_target ) {
                KORVEL_LOG( 10,
                            "DeferStream: received unexpected data of length: " << data.size() );
                m_closed = true;
                return 1;
            }
            target = m_target;
        }
        return target->Receive( data, endpoint, stop );
    }

    void SetTarget( std::shared_ptr<StreamPump::Stream> target ) {
        MutexLock const lock = LockMutex( *m_mutex );
        if ( m_closed ) {
            throw DetailedException( "DeferStream: connection already closed" );
        }
        if ( m_target ) {
            throw DetailedException( "DeferStream: stream already set" );
        }
        m_target = std::move( target );
    }

private:
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    std::shared_ptr<StreamPump::Stream> m_target;
    bool m_closed = false;
};

}  // namespace

std::string ConnectionModeToString( ConnectionModes::Mode mode ) {
    switch ( mode ) {
    case ConnectionModes::kPlain:
        return "PLAIN";
    case ConnectionModes::kTLSRequired:
        return "TLS REQUIRED";
    case ConnectionModes::kTLSOptional:
        return "TLS OPTIONAL";
    case ConnectionModes::kSymmetricCipher:
        return "SYMMETRIC ENCRYPTION";
    }
    return "UNKNOWN";
}

ConnectionModes::Mode GetTLSConnectionMode( Potential<unsigned> value,
                                            ConnectionModes::Mode fallback ) {
    if ( value.Exists() && value.Get() < 3 ) {
        return static_cast<ConnectionModes::Mode>( value.Get() );
    }
    return fallback;
}

// ---- Connection ----

bool ConnectionFactory::Connection::IsStopped() const {
    return m_pump.Get() == nullptr || m_pump->IsStoppedFlag();
}

ConnectionFactory::Connection::~Connection() {
    try {
        if ( m_pump.Get() != nullptr ) {
            m_pump->Stop();
        }
    } catch ( ... ) {
        KORVEL_LOG( 20, "Error stopping connection pump: " << WhatOfCaughtException() );
    }
    if ( m_usingTLS && m_sessionStore ) {
        try {
            m_sessionStore->RemoveSSLConnection( GetSSLPipe().GetConnection() );
        } catch ( ... ) {
            KORVEL_LOG( 20, "Unable to remove SSL connection from session store: "
                                << WhatOfCaughtException() );
        }
    }
    m_sessionStore.reset();
    m_endpoint.reset();
    m_stream.reset();
    m_pump.Reset();
}

MessageEndpoint& ConnectionFactory::Connection::GetEndpoint() {
    KORVEL_ASSERT( m_endpoint );
    return *m_endpoint;
}

std::shared_ptr<MessageEndpoint> ConnectionFactory::Connection::GetSharedEndpoint() {
    KORVEL_ASSERT( m_endpoint );
    return m_endpoint;
}

SSLPipe& ConnectionFactory::Connection::GetSSLPipe() {
    auto* const sslStream = dynamic_cast<SSLPipeStream*>( m_stream.get() );
    KORVEL_ASSERT( sslStream != nullptr );
    return *sslStream->GetPipe();
}

void ConnectionFactory::Connection::Handshake( TimeDifference timeout, StopInterface const& stop ) {
    auto* const sslEndpoint = dynamic_cast<SSLPipeEndpoint*>( m_endpoint.get() );
    KORVEL_ASSERT( sslEndpoint != nullptr );
    std::shared_ptr<MessageEndpoint> const plain = m_pump->GetSharedEndpoint();
    GetSSLPipe().Handshake( *plain, timeout, stop );
}

// ---- ConnectionFactory ----

ConnectionFactory::ConnectionFactory( Network& network,
                                      Clock& clock,
                                      ThreadModel& threadModel,
                                      StopInterface& stop )
    : m_network( network ),
      m_clock( clock ),
      m_threadModel( threadModel ),
      m_stop( stop ),
      m_configuration( threadModel ),
      m_history( threadModel ) {}

ConnectionFactory::~ConnectionFactory() = default;

void ConnectionFactory::EnableTLS( SSLContextConfiguration const& configuration,
                                   ConnectionModes::Mode mode ) {
    auto store = std::make_shared<SSLSessionStore>( m_threadModel );
    SSLContextConfiguration copy( configuration );
    copy.SetSessionCallback( store->GetCallback() );
    copy.SetCipherSuite( kKorvelInternalSSLCipherSuite );
    copy.SetMinTLSVersion( SSLContextConfiguration::TLSv1_2 );
    std::shared_ptr<SSLContext> context( KorvelCryptosystem()->NewSSLContext( copy, true ) );
    auto const access = m_configuration.Write();
    access->mode = mode;
    // The old context goes before the old store it calls into.
    access->context = std::move( context );
    access->sessionStore = std::move( store );
    access->symmetricKey.reset();
}

void ConnectionFactory::EnableSymmetricCipher( SymmetricKey const& key ) {
    auto copy = std::make_shared<SymmetricKey const>( key );
    auto const access = m_configuration.Write();
    access->mode = ConnectionModes::kSymmetricCipher;
    access->context.reset();
    access->sessionStore.reset();
    access->symmetricKey = std::move( copy );
}

void ConnectionFactory::ResetToPlain() {
    auto const access = m_configuration.Write();
    access->mode = ConnectionModes::kPlain;
    access->context.reset();
    access->sessionStore.reset();
    access->symmetricKey.reset();
}

void ConnectionFactory::SetTLSMinAttemptCount( unsigned count ) {
    m_configuration.Write()->tlsMinAttemptCount = count;
}

void ConnectionFactory::SetTLSBackoffInterval( TimeDifference interval ) {
    m_configuration.Write()->tlsBackoffInterval = interval;
}

void ConnectionFactory::SetTLSMaxBackoffInterval( TimeDifference interval ) {
    m_configuration.Write()->tlsMaxBackoffInterval = interval;
}

ConnectionModes::Mode ConnectionFactory::GetConnectionMode() const {
    return m_configuration.Read()->mode;
}

Owned<ConnectionFactory::Connection*, DisposeByDeleting> ConnectionFactory::Connect(
    SocketAddress const& address,
    std::shared_ptr<StreamPump::Stream> receiver,
    TimeDifference const& connectTimeout,
    TimeDifference const& inactivityTimeout ) {
    Configuration const tlsConfig = *m_configuration.Read();
    if ( tlsConfig.mode == ConnectionModes::kPlain ||
         tlsConfig.mode == ConnectionModes::kSymmetricCipher ) {
        return DoConnect( address, std::move( receiver ), connectTimeout, inactivityTimeout,
                          tlsConfig );
    }
    if ( tlsConfig.mode == ConnectionModes::kTLSRequired ) {
        Owned<Connection*, DisposeByDeleting> connection = DoConnect(
            address, std::move( receiver ), connectTimeout, inactivityTimeout, tlsConfig );
        connection->Handshake( connectTimeout, m_stop );
        return connection;
    }
    KORVEL_ASSERT( tlsConfig.mode == ConnectionModes::kTLSOptional );
    while ( ShouldTryTLS( address, tlsConfig ) ) {
        auto const deferStream = std::make_shared<DeferStream>( m_threadModel );
        Owned<Connection*, DisposeByDeleting> connection =
            DoConnect( address, deferStream, connectTimeout, inactivityTimeout, tlsConfig );
        try {
            connection->Handshake( connectTimeout, m_stop );
            deferStream->SetTarget( receiver );
            MarkSuccessfulTLS( address, tlsConfig );
            return connection;
        } catch ( ... ) {
            std::string const failure = WhatOfCaughtException();
            MarkFailedTLS( address, tlsConfig );
            if ( ShouldTryTLS( address, tlsConfig ) ) {
                KORVEL_LOG( 20, "Failed to connect using TLS to " << address.ToString() << ": "
                                                                  << failure );
            } else {
                KORVEL_LOG( 0, "Failed to connect using TLS to "
                                   << address.ToString()
                                   << ", falling back to plain connection: " << failure );
            }
        }
    }
    // Never silent: the address gets a connection without TLS.
    KORVEL_LOG( 10, "ConnectionFactory: Connecting to " << address.ToString()
                                                        << " without TLS after repeated TLS "
                                                           "failures" );
    TheActivityCounters().Increment( ActivityCounters::TLSFallbacks );
    Configuration plain;
    return DoConnect( address, std::move( receiver ), connectTimeout, inactivityTimeout, plain );
}

Owned<ConnectionFactory::Connection*, DisposeByDeleting> ConnectionFactory::DoConnect(
    SocketAddress const& address,
    std::shared_ptr<StreamPump::Stream> receiver,
    TimeDifference const& connectTimeout,
    TimeDifference const& inactivityTimeout,
    Configuration const& tlsConfig ) {
    Owned<Connection*, DisposeByDeleting> connection( new Connection );
    connection->m_sessionStore = tlsConfig.sessionStore;
    connection->m_pump.Reset( m_network.NewStreamPump() );
    connection->m_stream = receiver;

    OwnedStreamSocket socket;
    try {
        socket.Reset( m_network.NewStreamSocket( address, connectTimeout ) );
        connection->m_localAddress = socket->Address();
        KORVEL_LOG( 90, "ConnectionFactory: Connected to "
                            << address.ToString() << " from "
                            << connection->m_localAddress.ToString() );
    } catch ( ... ) {
        KORVEL_LOG( 40, "Failed to connect: " << WhatOfCaughtException() );
        throw;
    }

    std::shared_ptr<SymmetricCipherEndpoint::State> cipherState;
    std::shared_ptr<SSLPipe> pipe;
    if ( tlsConfig.mode == ConnectionModes::kSymmetricCipher ) {
        KORVEL_ASSERT( tlsConfig.symmetricKey );
        cipherState = std::make_shared<SymmetricCipherEndpoint::State>( m_threadModel,
                                                                        *tlsConfig.symmetricKey );
        connection->m_stream =
            std::make_shared<SymmetricCipherPipe>( *tlsConfig.symmetricKey, receiver, cipherState );
    } else if ( tlsConfig.mode == ConnectionModes::kTLSRequired ||
                tlsConfig.mode == ConnectionModes::kTLSOptional ) {
        KORVEL_ASSERT( tlsConfig.context );
        auto const sslStream =
            std::make_shared<SSLPipeStream>( m_clock, m_threadModel, receiver, tlsConfig.context );
        pipe = sslStream->GetPipe();
        pipe->SetSSLConnection( NewSSLConnection( address, tlsConfig ) );
        connection->m_stream = sslStream;
        connection->m_usingTLS = true;
    }

    connection->m_pump->Start( std::move( socket ), address, inactivityTimeout,
                               connection->m_stream );
    std::shared_ptr<MessageEndpoint> plainEndpoint = connection->m_pump->GetSharedEndpoint();
    if ( cipherState ) {
        connection->m_endpoint =
            std::make_shared<SymmetricCipherEndpoint>( cipherState, std::move( plainEndpoint ) );
    } else if ( pipe ) {
        connection->m_endpoint =
            std::make_shared<SSLPipeEndpoint>( std::move( plainEndpoint ), pipe );
    } else {
        connection->m_endpoint = std::move( plainEndpoint );
    }
    return connection;
}

Owned<SSLConnection*, DisposeByDeleting> ConnectionFactory::NewSSLConnection(
    SocketAddress const& address, Configuration const& tlsConfig ) {
    Owned<SSLConnection*, DisposeByDeleting> engine( tlsConfig.context->NewSSLConnection() );
    KORVEL_ASSERT( engine.Get() != nullptr );
    if ( !tlsConfig.sessionStore ) {
        return engine;
    }
    if ( std::shared_ptr<SSLSession> const session =
             tlsConfig.sessionStore->TryGetSession( address ) ) {
        KORVEL_LOG( 60, "ConnectionFactory: Found session for address: " << address.ToString() );
        try {
            engine->SetClientSession( *session );
        } catch ( ... ) {
            KORVEL_LOG(
                10, "ConnectionFactory: Unable to reuse SSL session: " << WhatOfCaughtException() );
        }
    } else {
        KORVEL_LOG( 60, "ConnectionFactory: No session found for address: " << address.ToString() );
    }
    tlsConfig.sessionStore->AddSSLConnection( *engine, address );
    return engine;
}

bool ConnectionFactory::ShouldTryTLS( SocketAddress const& address,
                                      Configuration const& tlsConfig ) {
    auto const history = m_history.Lock();
    auto const found = history->find( address );
    if ( found == history->end() ) {
        return true;
    }
    History const& entry = found->second;
    if ( entry.lastFailure.Seconds() == 0 || entry.failureCount < tlsConfig.tlsMinAttemptCount ) {
        return true;
    }
    TimeDifference const sinceFailure = m_clock.NowMonotonic() - entry.lastFailure;
    KORVEL_LOG( 60, "Time since last TLS failure: "
                        << sinceFailure.Seconds() << " seconds; "
                        << "backoff interval: " << entry.backoffInterval.Seconds() << " seconds" );
    return sinceFailure >= entry.backoffInterval;
}

void ConnectionFactory::MarkFailedTLS( SocketAddress const& address,
                                       Configuration const& tlsConfig ) {
    auto const history = m_history.Lock();
    History& entry = ( *history )[address];
    ++entry.failureCount;
    entry.lastFailure = m_clock.NowMonotonic();
    TimeDifference const doubled = entry.backoffInterval.Seconds() == 0
                                       ? tlsConfig.tlsBackoffInterval
                                       : entry.backoffInterval + entry.backoffInterval;
    entry.backoffInterval = std::min( doubled, tlsConfig.tlsMaxBackoffInterval );
}

void ConnectionFactory::MarkSuccessfulTLS( SocketAddress const& address,
                                           Configuration const& tlsConfig ) {
    auto const history = m_history.Lock();
    History& entry = ( *history )[address];
    entry.failureCount = 0;
    entry.lastSuccess = m_clock.NowMonotonic();
    entry.backoffInterval = tlsConfig.tlsBackoffInterval;
}

Potential<ConnectionFactory::History> ConnectionFactory::GetHistoryForTesting(
    SocketAddress const& address ) const {
    auto const history = m_history.Lock();
    auto const found = history->find( address );
    if ( found == history->end() ) {
        return Potential<History>();
    }
    return found->second;
}

ConnectionFactories::ConnectionFactories( Network& network,
                                          Clock& clock,
                                          ThreadModel& threadModel,
                                          StopInterface& stop )
    : m_server( network, clock, threadModel, stop ), m_peer( network, clock, threadModel, stop ) {}
