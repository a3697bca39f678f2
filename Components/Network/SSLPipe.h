// SSLPipe.h - TLS over any byte stream of the networking layer: the pipe, its stream and endpoint.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Cryptosystem/Certificate.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/ChainedMessageEndpoint.h"
#include "Network/StreamPump.h"
#include "Runtime/Mutex.h"
#include "Runtime/TimeDifference.h"

class Clock;
class ConditionVariable;
class SSLConnection;
class SSLContext;
class SSLPipeEndpoint;
class StopInterface;
class ThreadModel;

class SSLPipeNotInitialized : public DetailedException {
public:
    SSLPipeNotInitialized() : DetailedException( "SSLPipeNotInitialized: " ) {}
};

class SSLHandshakeTimedOut : public DetailedException {
public:
    SSLHandshakeTimedOut() : DetailedException( "SSLHandshakeTimedOut:  Timed out" ) {}
};

class SSLHandshakeFailed : public DetailedException {
public:
    explicit SSLHandshakeFailed( std::string const& detail )
        : DetailedException( "SSLHandshakeFailed:  " + detail ) {}
};

class SSLCouldNotBeInitialized : public BasicException {};

// The shared state of one TLS connection: the engine fed through memory buffers, the flags and
// the last error. The engine and flags are guarded by one lock; a second lock, always taken
// before the first, keeps the encoded bytes of different senders in order on the wire without
// holding the engine lock across a socket send.
class SSLPipe {
public:
    static constexpr std::size_t kBufferSize = 65536;

    SSLPipe( Clock& clock,
             ThreadModel& threadModel,
             std::shared_ptr<StreamPump::Stream> dataStream,
             std::shared_ptr<SSLContext> context );
    virtual ~SSLPipe();

    SSLPipe( SSLPipe const& ) = delete;
    SSLPipe& operator=( SSLPipe const& ) = delete;

    void SetSSLConnection( Owned<SSLConnection*, DisposeByDeleting> connection );
    // Connecting side: returns once the handshake is complete; throws SSLHandshakeTimedOut or
    // SSLHandshakeFailed.
    void Handshake( MessageEndpoint& plainEndpoint,
                    TimeDifference timeout,
                    StopInterface const& stop );
    // One delivery of encoded bytes; true ends the connection.
    bool Receive( Range<std::uint8_t const*> encoded,
                  MessageEndpoint& plainEndpoint,
                  StopInterface* stop,
                  SSLPipeEndpoint& sslEndpoint );
    void Send( MessageEndpoint& plainEndpoint, Range<std::uint8_t const*> clear );
    // True when something was sent or clear data still waits for the engine.
    bool WritePendingSSLData( MessageEndpoint& plainEndpoint );
    void CloseStream( MessageEndpoint& plainEndpoint, StopInterface* stop );
    void ShutdownWhenFlushed();
    bool IsPendingShutdown();
    Owned<Certificate*, DisposeByDeleting> GetPeerCertificate();
    SSLConnection& GetConnection() const;

private:
    void Remember( std::string const& error );

    std::shared_ptr<StreamPump::Stream> m_dataStream;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_handshakeSignal;
    Owned<Mutex*, DisposeByDeleting> m_sendMutex;
    std::shared_ptr<SSLContext> m_sslContext;
    Owned<SSLConnection*, DisposeByDeleting> m_sslPtr;
    Clock& m_clock;
    bool m_shutdownWhenFlushed = false;
    bool m_closed = false;
    bool m_handshakeComplete = true;
    std::string m_lastError;
};

// The stream a stream pump drives; every delivery goes to its pipe.
class SSLPipeStream : public StreamPump::Stream {
public:
    SSLPipeStream( Clock& clock,
                   ThreadModel& threadModel,
                   std::shared_ptr<StreamPump::Stream> dataStream,
                   std::shared_ptr<SSLContext> context );

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;

    std::shared_ptr<SSLPipe> const& GetPipe() const { return m_pipe; }

private:
    std::shared_ptr<SSLPipe> m_pipe;
};

// What the clear side sends on: encrypts through the pipe onto the plain endpoint beneath.
class SSLPipeEndpoint : public ChainedMessageEndpoint {
public:
    SSLPipeEndpoint( Owned<MessageEndpoint*, DisposeByDeleting> inner,
                     std::shared_ptr<SSLPipe> pipe );
    SSLPipeEndpoint( MessageEndpoint& inner, std::shared_ptr<SSLPipe> pipe );
    SSLPipeEndpoint( std::shared_ptr<MessageEndpoint> inner, std::shared_ptr<SSLPipe> pipe );

    void Send( Range<std::uint8_t const*> data ) override;
    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override;

    bool IsUsingTLS() const override { return true; }

    void ShutdownWhenFlushed();

private:
    Owned<MessageEndpoint*, DisposeByDeleting> m_owned;
    std::shared_ptr<MessageEndpoint> m_shared;
    std::shared_ptr<SSLPipe> m_pipe;
};
