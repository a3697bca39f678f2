// Socket.h - the stream and listening socket interfaces, their disposer and their failures.

#pragma once

#include <cstdint>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/SocketAddress.h"
#include "Runtime/StopException.h"

// No connection within the time-out.
class ConnectTimedOut : public DetailedException {
public:
    ConnectTimedOut() : DetailedException( "ConnectTimedOut: " ) {}

    explicit ConnectTimedOut( std::string const& message )
        : DetailedException( "ConnectTimedOut:  " + message ) {}
};

// The endpoint's or pump's socket is gone.
class SocketHasBeenDisposed : public BasicException {};

// The engine closed or recycled the socket under the endpoint.
class SocketHasBeenClosed : public BasicException {};

// A POSIX pump that holds no connection.
class PosixStreamPumpHasBeenClosed : public BasicException {};

// What stream and listening sockets share.
class Socket {
public:
    virtual ~Socket() = default;
    // The local address, as the operating system named it.
    virtual SocketAddress Address() const = 0;
};

// One connected TCP socket. Used by one thread at a time.
class StreamSocket : public virtual Socket {
public:
    // Writes every byte or throws; never returns after a partial write.
    virtual void Send( Range<std::uint8_t const*> data ) = 0;
    // Reads at most the aft part; a cursor that did not move means the peer closed.
    virtual SplitRange<std::uint8_t*> Receive( SplitRange<std::uint8_t*> buffer ) = 0;
    virtual void ShutdownInput() = 0;
    virtual void ShutdownOutput() = 0;
    virtual void Shutdown() = 0;
    // Waits at most the time for data or the end of the stream.
    virtual bool IsReceivePending( unsigned milliseconds ) = 0;
};

// A socket that accepts connections. Stop() may be called from another thread; afterwards
// Address, NewAcceptedConnection and IsReceivePending throw StopException.
class ListeningSocket : public virtual Socket {
public:
    // The new socket belongs to the caller; the peer's address goes to peer.
    virtual StreamSocket* NewAcceptedConnection( SocketAddress& peer ) = 0;
    virtual bool IsReceivePending( unsigned milliseconds ) = 0;
    virtual void Stop() = 0;
};

// Shuts a socket down (a failure is logged, not thrown) and deletes it, unless the server's
// engine owns it: the engine recycles its socket objects.
struct StreamSocketDisposer {
    void operator()( StreamSocket* socket ) const noexcept;
};

using OwnedStreamSocket = Owned<StreamSocket*, StreamSocketDisposer>;
