// Sockets.h - the POSIX socket calls with their failures turned into exceptions, and the POSIX
// stream and listening sockets.

#pragma once

#include <atomic>

#include "Foundation/Range.h"
#include "Network/Socket.h"
#include "Runtime/Posix/FileDescriptor.h"
#include "Runtime/TimeDifference.h"

namespace Posix {

using SocketDescriptor = FileDescriptor;
using OwnedSocketDescriptor = OwnedFileDescriptor;

inline OwnedSocketDescriptor Seize( int descriptor ) {
    return OwnedSocketDescriptor( SocketDescriptor( descriptor ) );
}

// Every failure throws ErrnoException with the call's errno. Sockets are close-on-exec, have a
// send time-out of 3 seconds and TCP_NODELAY; every wait is a poll, so any descriptor number
// works and a signal to the waiting thread ends the wait with EINTR.

OwnedSocketDescriptor OpenSocket( int family, int type, int protocol );
// The options of every new and accepted socket: the 3 s send time-out (ErrnoException when it
// cannot be set) and TCP_NODELAY where the socket takes it.
void SetStreamSocketOptions( SocketDescriptor socket );
// An address of no POSIX family throws std::bad_cast.
void Bind( SocketDescriptor socket, SocketAddress const& address );
SocketAddress GetSocketName( SocketDescriptor socket );
// Backlogs above 2147483647 listen with 2147483647.
void Listen( SocketDescriptor socket, unsigned backlog );
// Connects within the time-out: ConnectTimedOut when it passes, ErrnoException "Failed on
// connect" or "Failed with socket error" when the connection fails. Leaves the socket blocking.
void Connect( SocketDescriptor socket, SocketAddress const& address, TimeDifference timeout );
// ENOTCONN is logged, not thrown.
void Shutdown( SocketDescriptor socket, int how );
// Writes every byte, going on after partial writes; a send that times out throws EAGAIN. Never
// raises SIGPIPE.
void Send( SocketDescriptor socket, Range<unsigned char const*> data, int flags );
// One recv into the aft part; the cursor does not move at the end of the stream.
SplitRange<unsigned char*> Receive( SocketDescriptor socket,
                                    SplitRange<unsigned char*> buffer,
                                    int flags );
bool IsReceivePending( SocketDescriptor socket, unsigned milliseconds );
void EnableLinger( SocketDescriptor socket, unsigned short seconds );
OwnedSocketDescriptor Accept( SocketDescriptor socket, SocketAddress& peer );

// Owns its descriptor; one call on it per operation.
class StreamSocket : public ::StreamSocket {
public:
    explicit StreamSocket( OwnedSocketDescriptor descriptor );

    SocketAddress Address() const override;
    void Send( Range<std::uint8_t const*> data ) override;
    SplitRange<std::uint8_t*> Receive( SplitRange<std::uint8_t*> buffer ) override;
    void ShutdownInput() override;
    void ShutdownOutput() override;
    void Shutdown() override;
    bool IsReceivePending( unsigned milliseconds ) override;

    SocketDescriptor Descriptor() const { return m_descriptor.Get(); }

private:
    OwnedSocketDescriptor m_descriptor;
};

// Accepted sockets get the linger setting this socket was made with. Stop() may come from
// another thread while the accept thread waits.
class ListeningSocket : public ::ListeningSocket {
public:
    ListeningSocket( OwnedSocketDescriptor descriptor, bool linger, unsigned short lingerSeconds );

    SocketAddress Address() const override;
    ::StreamSocket* NewAcceptedConnection( SocketAddress& peer ) override;
    bool IsReceivePending( unsigned milliseconds ) override;
    void Stop() override;

    SocketDescriptor Descriptor() const { return m_descriptor.Get(); }

private:
    void ThrowIfStopped() const;

    OwnedSocketDescriptor m_descriptor;
    bool m_linger;
    unsigned short m_lingerSeconds;
    std::atomic<bool> m_stopped;
};

}  // namespace Posix
