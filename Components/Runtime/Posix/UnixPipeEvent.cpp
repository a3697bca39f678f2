// UnixPipeEvent.cpp - a set/reset event that can be polled together with other descriptors.

#include "Runtime/Posix/UnixPipeEvent.h"

#include <errno.h>
#include <unistd.h>

#include "Foundation/Exceptions.h"

static_assert( std::atomic<std::uint32_t>::is_always_lock_free, "Set must be async-signal-safe" );

UnixPipeEvent::UnixPipeEvent() : m_pipe( Posix::CreatePipe() ) {
    Posix::SetNonBlocking( m_pipe->ReadFd() );
    Posix::SetNonBlocking( m_pipe->WriteFd() );
}

void UnixPipeEvent::Set() noexcept {
    if ( m_flag.exchange( 1 ) != 0 ) {
        return;
    }
    int const savedErrno = errno;
    unsigned char const byte = 1;
    while ( write( m_pipe->WriteFd(), &byte, 1 ) == -1 && errno == EINTR ) {
    }
    errno = savedErrno;
}

bool UnixPipeEvent::ReadOne() {
    unsigned char byte;
    for ( ;; ) {
        ssize_t const result = read( m_pipe->ReadFd(), &byte, 1 );
        if ( result == 1 ) {
            return true;
        }
        if ( result == 0 ) {
            return false;
        }
        if ( errno == EAGAIN || errno == EWOULDBLOCK ) {
            return false;
        }
        if ( errno != EINTR ) {
            throw ErrnoException( "Failed to read from event pipe", errno );
        }
    }
}

void UnixPipeEvent::Reset() {
    if ( ReadOne() ) {
        m_flag.store( 0 );
    }
}
