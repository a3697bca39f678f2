// SocketCalls.h - the socket system calls of the server's socket engine, each failure an
// ErrnoException with a fixed text, and the engine's socket handle.

#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"
#include "Network/IOCP.h"
#include "Network/Socket.h"
#include "Network/SocketAddress.h"
#include "Runtime/TimeDifference.h"

namespace Linux {

// The engine's handle of a system socket, copied by value; it owns nothing (CloseSocket closes
// it). Its event record is EPOLLIN | EPOLLOUT | EPOLLET with the descriptor number as data.
// The number is atomic: engine threads read it for their log lines while a close resets it.
class SocketDescriptor : public IOCPSocketDescriptor {
public:
    SocketDescriptor();
    explicit SocketDescriptor( int descriptor );

    SocketDescriptor( SocketDescriptor const& other )
        : IOCPSocketDescriptor( other ), m_descriptor( other.Descriptor() ), m_event( other.m_event ) {}

    SocketDescriptor& operator=( SocketDescriptor const& other ) {
        m_descriptor.store( other.Descriptor(), std::memory_order_relaxed );
        m_event = other.m_event;
        return *this;
    }

    int Descriptor() const override { return m_descriptor.load( std::memory_order_relaxed ); }

    bool IsValid() const { return Descriptor() >= 0; }

    epoll_event const& Event() const { return m_event; }

private:
    std::atomic<int> m_descriptor;
    epoll_event m_event;
};

// "PollException: PollException thrown: " and the message.
class PollException : public DetailedException {
public:
    explicit PollException( std::string const& message );
};

// Every call below throws ErrnoException( text, errno ) when the system call fails (callers tell
// a socket that is not ready by ErrnoNumber() == EAGAIN); the texts and the level-0 lines logged
// before throwing are fixed. Sockets are close-on-exec, have a 3 s send time-out and
// TCP_NODELAY; sends never raise SIGPIPE. Lengths above 2147483647 throw
// ConversionLostHugePositive before any system call.

SocketDescriptor OpenSocket( int family, int type, int protocol );
// Closes the descriptor; a failure is logged, not thrown.
void CloseSocket( SocketDescriptor descriptor );
void Bind( SocketDescriptor descriptor, SocketAddress const& address );
SocketAddress GetSocketName( SocketDescriptor descriptor );
// Backlogs above 2147483647 listen with 2147483647.
void Listen( SocketDescriptor descriptor, unsigned backlog );
// The new socket is close-on-exec with the same options; the peer's address goes to peer.
SocketDescriptor Accept( SocketDescriptor descriptor, SocketAddress& peer );
void Shutdown( SocketDescriptor descriptor, int how );
// One send of the whole range; a short send fails an assertion.
void DoSend( SocketDescriptor descriptor, Range<std::uint8_t const*> data, int flags );
// One send; returns the bytes sent, which may be fewer than given.
unsigned TrySend( SocketDescriptor descriptor, Range<std::uint8_t const*> data, int flags );
// One recv into the aft part; the split point does not move when the peer has closed.
SplitRange<std::uint8_t*> Receive( SocketDescriptor descriptor,
                                   SplitRange<std::uint8_t*> buffer,
                                   int flags );
// Data, the end of the stream or a hang-up within the time.
bool IsReceivePending( SocketDescriptor descriptor, unsigned milliseconds );
void SetNonBlocking( SocketDescriptor descriptor );
// Connects; on a non-blocking socket waits at most the time-out for it to become writable (nothing
// by then throws ConnectTimedOut) and leaves the connect's own result in the socket's SO_ERROR for
// the caller. A failure the connect reports at once throws "Failed on socket connect".
void Connect( SocketDescriptor descriptor,
              SocketAddress const& destination,
              TimeDifference timeout );

using Posix::IP4AddressFamily;
using Posix::IP6AddressFamily;
using Posix::MakeIP4SocketAddress;
using Posix::MakeIP6SocketAddress;
using Posix::MakeSocketAddress;

}  // namespace Linux
