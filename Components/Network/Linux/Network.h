// Network.h - the server's network on epoll: it makes the epoll engine, listening sockets,
// pumps and send operations, and recycles the Linux stream sockets of its pools.

#pragma once

#include <string>

#include "Network/IOCPNetwork.h"
#include "Network/IOCPStreamPump.h"
#include "Network/IOCPStreamPumpFactory.h"
#include "Network/Linux/IOCP.h"

namespace Linux {

class StreamSocket;

// The engine pump whose read operation reads on the workers when epoll reports data.
class StreamPump : public IOCPStreamPump {
public:
    StreamPump( ThreadModel& threadModel, Clock& clock );
    ~StreamPump() override;

    EngineReadUntilClosedOp* NewReadUntilClosedOp() override;
};

// Pools, throttles, send-operation limits, start and stop are IOCPNetwork's; this class makes
// and recycles the Linux objects. A stream socket's descriptor is closed when the socket goes
// back to a pool (its connection is then over: its sequence number moves on) and a fresh one is
// opened when it is reused for a connect. IPv4 and IPv6 sockets wait on separate lists.
class Network : public IOCPNetwork {
public:
    Network( unsigned maxBytesPerSend,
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
             StopInterface& stop );
    ~Network() override;

    ::StreamSocket* NewStreamSocket( SocketAddress const& destination,
                                     TimeDifference timeout ) override;
    ::StreamSocket* NewStreamSocket( SocketAddress const& destination,
                                     SocketAddress const& local,
                                     TimeDifference timeout ) override;
    // Bound with SO_REUSEADDR, listening and registered with the engine; the descriptor is
    // closed when a step fails.
    ::ListeningSocket* NewListeningSocket( SocketAddress const& address,
                                           unsigned backlog ) override;
    ::StreamPump* NewStreamPump() override;

    ::IOCP* NewIOCP( ThreadModel& threadModel, unsigned seed ) const override;
    void CloseAndReopenSocket( EngineStreamSocket* socket,
                               unsigned short const& family,
                               ::IOCP* engine,
                               SocketAddress const& local ) override;
    EngineStreamSocket* ReopenSocket( EngineStreamSocket* socket,
                                      unsigned short const& family,
                                      ::IOCP* engine,
                                      SocketAddress const& local ) override;
    EngineStreamSocket* DoGetAcceptReadyStreamSocket( unsigned short const& family ) override;
    void DoAddAcceptReadyStreamSocket( EngineStreamSocket* socket ) override;
    ::SendOp* NewSendOp( EngineStreamSocket* socket, unsigned size ) override;
    void DoAddConnectReadyStreamSocket( EngineStreamSocket* socket ) override;

private:
    IOCP& LinuxEngine( ::IOCP* engine, char const* failure ) const;
    StreamSocket& LinuxSocket( EngineStreamSocket* socket, char const* failure ) const;
    // Closes the socket's descriptor, if any, and queues it on the list.
    void Recycle( EngineStreamSocket* socket,
                  UnixInterlockedListOfPtrs<EngineStreamSocket>& list,
                  char const* socketFailure,
                  char const* engineFailure,
                  char const* line );
    // A new descriptor of the family, bound to the local address unless it is empty.
    SocketDescriptor OpenBound( unsigned short family, SocketAddress const& local );
    void GiveDescriptor( StreamSocket& socket, SocketDescriptor descriptor, IOCP& engine );
    // A fresh descriptor for the socket, registered with the engine.
    StreamSocket& Reopen( EngineStreamSocket* socket,
                          unsigned short family,
                          ::IOCP* engine,
                          SocketAddress const& local,
                          char const* socketFailure );
};

// The pump factory of the Linux networks: filled at construction, emptied at destruction.
class StreamPumpFactory : public IOCPStreamPumpFactory {
public:
    StreamPumpFactory( ::Network& network,
                       ThreadModel& threadModel,
                       Clock& clock,
                       unsigned retryCount,
                       unsigned initialCount )
        : IOCPStreamPumpFactory( network, threadModel, clock, retryCount, initialCount ) {
        Init();
    }

    ~StreamPumpFactory() override { Clean(); }
};

}  // namespace Linux
