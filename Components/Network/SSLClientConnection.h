// SSLClientConnection.h - a blocking request/response client over one TLS connection.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Cryptosystem/Certificate.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/ConnectionFactory.h"
#include "Network/SocketAddress.h"
#include "Network/StreamPump.h"
#include "Runtime/Mutex.h"
#include "Runtime/TimeDifference.h"

class AutoSafeDetachableStream;
class Clock;
class ConditionVariable;
class Network;
class SSLContextConfiguration;
class StopInterface;
class ThreadModel;

class SSLClientConnectionNotConnected : public BasicException {};

// One destination reached over TLS on demand: Connect opens the connection, each Send writes a
// request and blocks until the callback says the response is complete, the connection ends or
// the time-out passes. Connect, Send and Disconnect run on the caller's thread, one at a time;
// the response arrives on the connection's pump thread and the callback runs there with the
// object's lock held, so it must not call back into the object.
class SSLClientConnection : public StreamPump::Stream {
public:
    using DataCallback = std::function<bool( Range<unsigned char const*> )>;

    SSLClientConnection( Network& network,
                         Clock& clock,
                         ThreadModel& threadModel,
                         StopInterface& stop,
                         SocketAddress const& destination,
                         SSLContextConfiguration const& configuration );
    ~SSLClientConnection() override;
    SSLClientConnection( SSLClientConnection const& ) = delete;
    SSLClientConnection& operator=( SSLClientConnection const& ) = delete;

    // True once connected (also when already connected); failures are exceptions.
    bool Connect( TimeDifference timeout );
    // 1 the response completed, 0 the connection ended without response data, 2 time-out.
    int Send( Range<unsigned char const*> head,
              Range<unsigned char const*> body,
              DataCallback const& onData,
              TimeDifference timeout );
    int Send( Range<unsigned char const*> request,
              DataCallback const& onData,
              TimeDifference timeout );

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;

    void Disconnect();
    bool IsConnected() const;
    // Empty when not connected.
    Owned<Certificate*, DisposeByDeleting> GetPeerCertificate();
    std::string GetLastErrorText() const;

private:
    void SetLastError( std::string const& text );

    std::string m_lastErrorText;
    Network& m_network;
    StopInterface& m_stop;
    Clock& m_clock;
    ThreadModel& m_threadModel;
    SocketAddress m_destination;
    ConnectionFactory m_factory;
    Owned<ConnectionFactory::Connection*, DisposeByDeleting> m_connection;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_signal;
    DataCallback m_callback;
    bool m_dataReceived = false;
    bool m_complete = false;
    // Destroyed before the connection, so no delivery reaches a disconnected object.
    std::unique_ptr<AutoSafeDetachableStream> m_stream;
};
