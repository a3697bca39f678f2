// ChildProcess.cpp - POSIX child processes started by fork and exec, and their pipe ends.

#include "Runtime/Posix/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Assertions.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/LogStream.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcessWaitThread.h"
#include "Runtime/Posix/ForkExec.h"
#include "Runtime/Posix/Pipe.h"
#include "Runtime/Posix/PosixTime.h"
#include "Runtime/StopEvent.h"

namespace Unix {

namespace {

constexpr short READY_OR_BROKEN = POLLERR | POLLHUP | POLLNVAL;

// Polls the pipe end together with the stop event's pipe; EINTR counts as a poll that found
// nothing. True when the pipe end is ready (or in error, which the next call reports).
bool PollPipe( int fd, short events, StopEvent const& stop, int timeoutMillis ) {
    pollfd set[2] = {};
    set[0].fd = fd;
    set[0].events = events;
    set[1].fd = stop.ReadFd();
    set[1].events = POLLIN;
    if ( poll( set, 2, timeoutMillis ) == -1 ) {
        if ( errno != EINTR ) {
            throw ErrnoException( "Failed to poll child process pipe", errno );
        }
        return false;
    }
    return ( set[0].revents & ( events | READY_OR_BROKEN ) ) != 0;
}

Posix::OwnedFileDescriptor DuplicateCloseExec( int fd, char const* failure ) {
    int const copy = fcntl( fd, F_DUPFD_CLOEXEC, 0 );
    if ( copy == -1 ) {
        throw ErrnoException( failure, errno );
    }
    return Posix::OwnedFileDescriptor( copy );
}

int TakeInheritedDescriptor( std::string const& variableName ) {
    char const* value = getenv( variableName.c_str() );
    if ( value == nullptr ) {
        throw DetailedException( "Failed to read pipe enviroment variable " + variableName +
                                 ": value does not exist" );
    }
    int fd = -1;
    if ( !GetObjectFromString<int>( value, fd ) ) {
        throw DetailedException( "Failed to read pipe environment variable as an integer: " +
                                 std::string( value ) );
    }
    Posix::SetCloseExec( fd );
    return fd;
}

}  // namespace

ChildProcessSink::ChildProcessSink( Clock const& clock, Posix::OwnedFileDescriptor fd )
    : ChildProcessSink( clock, std::move( fd ), false ) {}

ChildProcessSink::ChildProcessSink( Clock const& clock, Posix::OwnedFileDescriptor fd, bool shared )
    : m_clock( clock ), m_fd( std::move( fd ) ), m_nonBlocking( !shared ) {
    if ( m_nonBlocking ) {
        Posix::SetNonBlocking( m_fd.Get().Value() );
    }
}

bool ChildProcessSink::Write( Range<unsigned char const*> data,
                              TimeDifference timeout,
                              StopEvent const& stop ) {
    if ( data.empty() ) {
        return true;
    }
    if ( !m_fd.Get().IsValid() ) {
        throw ErrnoException( "Failed to write to child process pipe", EBADF );
    }
    MonotonicTime const deadline = m_clock.NowMonotonic() + timeout;
    SplitRange<unsigned char const*> remaining( data );
    MonotonicTime now = m_clock.NowMonotonic();
    for ( ;; ) {
        if ( PollPipe( m_fd.Get().Value(), POLLOUT, stop,
                       Posix::WaitTimeMillis( deadline - now ) ) ) {
            remaining.Advance( WriteSome( remaining.Aft() ) );
            if ( remaining.Aft().empty() ) {
                return true;
            }
        }
        now = m_clock.NowMonotonic();
        if ( stop.IsStopped() || now >= deadline ) {
            return false;
        }
    }
}

std::size_t ChildProcessSink::WriteSome( Range<unsigned char const*> data ) {
    // A blocking pipe that polled writable has room for PIPE_BUF bytes at least.
    std::size_t const length =
        m_nonBlocking ? data.size() : std::min<std::size_t>( data.size(), PIPE_BUF );
    for ( ;; ) {
        ssize_t const written = write( m_fd.Get().Value(), data.begin(), length );
        if ( written >= 0 ) {
            return static_cast<std::size_t>( written );
        }
        int const error = errno;
        if ( error == EINTR ) {
            continue;
        }
        if ( error == EAGAIN || error == EWOULDBLOCK ) {
            return 0;
        }
        if ( error == EPIPE ) {
            throw BrokenPipe( "Failed to write to child process pipe: " + ErrnoToString( error ) );
        }
        throw ErrnoException( "Failed to write to child process pipe", error );
    }
}

void ChildProcessSink::End() {
    m_fd.Reset();
}

ChildProcessSource::ChildProcessSource( Clock const& clock, Posix::OwnedFileDescriptor fd )
    : m_clock( clock ), m_fd( std::move( fd ) ) {}

std::size_t ChildProcessSource::ReadSome( Range<unsigned char*> buffer,
                                          TimeDifference timeout,
                                          StopEvent const& stop ) {
    // A read of nothing would look like end of data.
    if ( buffer.empty() ) {
        return 0;
    }
    MonotonicTime const deadline = m_clock.NowMonotonic() + timeout;
    MonotonicTime now = m_clock.NowMonotonic();
    for ( ;; ) {
        if ( PollPipe( m_fd.Get().Value(), POLLIN, stop,
                       Posix::WaitTimeMillis( deadline - now ) ) ) {
            return Read( buffer );
        }
        now = m_clock.NowMonotonic();
        if ( stop.IsStopped() || now >= deadline ) {
            return 0;
        }
    }
}

std::size_t ChildProcessSource::Read( Range<unsigned char*> buffer ) {
    for ( ;; ) {
        ssize_t const got = read( m_fd.Get().Value(), buffer.begin(), buffer.size() );
        if ( got > 0 ) {
            return static_cast<std::size_t>( got );
        }
        if ( got == 0 ) {
            endOfData = true;
            return 0;
        }
        int const error = errno;
        if ( error == EINTR ) {
            continue;
        }
        // Someone else drained a shared descriptor first.
        if ( error == EAGAIN || error == EWOULDBLOCK ) {
            return 0;
        }
        throw ErrnoException( "Failed to read from child process pipe", error );
    }
}

ChildProcess::ChildProcess( Clock const& clock,
                            ThreadModel const& threadModel,
                            UnixChildProcessWaitThread& waitThread,
                            ChildProcessOptions const& options )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_waitLink( waitThread.Link() ),
      m_useProcessGroup( options.UseProcessGroup() ),
      m_killOnClose( options.KillOnClose() ) {
    Start( options );
}

void ChildProcess::Start( ChildProcessOptions const& options ) {
    using Kind = ChildProcessStdio::StdioType;
    // The child's ends; closed here whether or not the start succeeds.
    Posix::OwnedFileDescriptor childStdin;
    Posix::OwnedFileDescriptor childStdout;
    Posix::OwnedFileDescriptor childStderr;
    Posix::OwnedFileDescriptor childExtraIn;
    Posix::OwnedFileDescriptor childExtraOut;

    switch ( options.Stdin().Type() ) {
    case Kind::Inherit:
        break;
    case Kind::Pipe: {
        auto pipe = Posix::CreatePipe();
        m_stdin.Reset( new ChildProcessSink( m_clock, pipe->TakeWrite() ) );
        childStdin = pipe->TakeRead();
        break;
    }
    case Kind::File:
        childStdin = Posix::OpenFile( options.Stdin().FilePath().c_str(), O_RDONLY );
        break;
    default:
        childStdin = Posix::OpenFile( "/dev/null", O_RDONLY );
        break;
    }

    // Sets up stdout or stderr: our end into source, the child's into child.
    auto setUpOutput = [this]( ChildProcessStdio const& stdio,
                               Owned<ChildProcessSource*, DisposeByDeleting>& source,
                               Posix::OwnedFileDescriptor& child ) {
        switch ( stdio.Type() ) {
        case Kind::Inherit:
            break;
        case Kind::Pipe: {
            auto pipe = Posix::CreatePipe();
            source.Reset( new ChildProcessSource( m_clock, pipe->TakeRead() ) );
            child = pipe->TakeWrite();
            break;
        }
        case Kind::File:
            child = Posix::OpenFile( stdio.FilePath().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND );
            break;
        case Kind::AppendFile:
            child = Posix::OpenFile( stdio.FilePath().c_str(), O_WRONLY | O_CREAT | O_APPEND );
            break;
        default:
            child = Posix::OpenFile( "/dev/null", O_WRONLY );
            break;
        }
    };
    setUpOutput( options.Stdout(), m_stdout, childStdout );
    int stdio[3] = { childStdin.Get().Value(), childStdout.Get().Value(), -1 };
    if ( options.Stderr().Type() == Kind::RedirectToStdout ) {
        stdio[2] = stdio[1];
    } else {
        setUpOutput( options.Stderr(), m_stderr, childStderr );
        stdio[2] = childStderr.Get().Value();
    }

    std::map<std::string, std::string> environment = options.Env();
    std::vector<int> inherited;
    if ( options.GetExtraPipeIn().Exists() ) {
        auto pipe = Posix::CreatePipe();
        m_extraPipeIn.Reset( new ChildProcessSink( m_clock, pipe->TakeWrite() ) );
        childExtraIn = pipe->TakeRead();
        inherited.push_back( childExtraIn.Get().Value() );
        environment[options.GetExtraPipeIn().Get()] = std::to_string( childExtraIn.Get().Value() );
    }
    if ( options.GetExtraPipeOut().Exists() ) {
        auto pipe = Posix::CreatePipe();
        m_extraPipeOut.Reset( new ChildProcessSource( m_clock, pipe->TakeRead() ) );
        childExtraOut = pipe->TakeWrite();
        inherited.push_back( childExtraOut.Get().Value() );
        environment[options.GetExtraPipeOut().Get()] =
            std::to_string( childExtraOut.Get().Value() );
    }

    ExecArgs const args( options.CommandVector(), environment,
                         ExecArgs::GetCurrentProcessEnvironment(), options.DroppedInheritedEnv() );
    Potential<std::string> const& workingDir = options.WorkingDir();
    m_pid = ForkExec( args.Arguments()[0], args.Arguments(), args.Environment(),
                      workingDir.Exists() ? workingDir.Get().c_str() : nullptr, stdio,
                      AllAsArray( static_cast<std::vector<int> const&>( inherited ) ),
                      m_useProcessGroup );
}

ChildProcess::~ChildProcess() {
    if ( m_killOnClose && !m_killed && !m_status.Exists() ) {
        try {
            Kill();
        } catch ( ... ) {
            KORVEL_LOG(
                0, "Failed to kill process on close: " << WhatOfCaughtException() << std::endl );
        }
    }
    m_extraPipeOut.Reset();
    m_extraPipeIn.Reset();
    m_stderr.Reset();
    m_stdout.Reset();
    m_stdin.Reset();
    if ( !m_status.Exists() ) {
        // Nobody will wait for it any more; it keeps running, and leaves no zombie when it ends.
        try {
            m_waitLink->ReapWhenExited( m_pid, m_threadModel );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Error: Failed to hand child process "
                               << m_pid << " to a reaping thread: " << WhatOfCaughtException()
                               << std::endl );
        }
    }
}

bool ChildProcess::WaitFor( TimeDifference timeout ) {
    return WaitFor( timeout, OptionalRef<StopEvent const>() );
}

bool ChildProcess::WaitFor( TimeDifference timeout, StopEvent const& stop ) {
    return WaitFor( timeout, OptionalRef<StopEvent const>( stop ) );
}

namespace {

enum class DirectWait { Unavailable, Exited, NotExited };

// The wait thread's steps for one child, taken by the caller on a descriptor of the child itself
// (Linux 5.3 and later): the wait then ends when the child does, with no hand-over to the wait
// thread and back. Unavailable when the system gives no such descriptor.
DirectWait WaitOnProcessDescriptor( int pid,
                                    Clock const& clock,
                                    MonotonicTime deadline,
                                    OptionalRef<StopEvent const> stop,
                                    int& status,
                                    rusage& usage ) {
    int const fd = static_cast<int>( syscall( SYS_pidfd_open, pid, 0 ) );
    if ( fd < 0 ) {
        return DirectWait::Unavailable;
    }

    struct Closer {
        int fd;

        ~Closer() { close( fd ); }
    } const closer{ fd };

    for ( ;; ) {
        int result;
        while ( ( result = wait4( pid, &status, WNOHANG, &usage ) ) == -1 && errno == EINTR ) {
        }
        if ( result == pid ) {
            return DirectWait::Exited;
        }
        if ( result == -1 ) {
            throw ErrnoException( "Failed to wait for child process " + std::to_string( pid ),
                                  errno );
        }
        if ( stop.Exists() && stop.Get().IsStopped() ) {
            return DirectWait::NotExited;
        }
        MonotonicTime const now = clock.NowMonotonic();
        if ( deadline <= now ) {
            return DirectWait::NotExited;
        }
        pollfd entries[2] = {};
        entries[0].fd = fd;
        entries[0].events = POLLIN;
        nfds_t count = 1;
        if ( stop.Exists() ) {
            entries[1].fd = stop.Get().ReadFd();
            entries[1].events = POLLIN;
            count = 2;
        }
        if ( poll( entries, count, Posix::WaitTimeMillis( deadline - now ) ) == -1 &&
             errno != EINTR ) {
            throw ErrnoException( "Failed to wait for child process " + std::to_string( pid ),
                                  errno );
        }
    }
}

}  // namespace

bool ChildProcess::WaitFor( TimeDifference timeout, OptionalRef<StopEvent const> stop ) {
    if ( m_status.Exists() ) {
        return true;
    }
    // A NaN time-out throws here rather than in the wait thread, which serves every caller.
    Posix::WaitTimeMillis( timeout );
    MonotonicTime const deadline = m_clock.NowMonotonic() + timeout;
    m_waitLink->CheckAttached();
    int status = 0;
    rusage usage = {};
    switch ( WaitOnProcessDescriptor( m_pid, m_clock, deadline, stop, status, usage ) ) {
    case DirectWait::Exited:
        m_status = status;
        m_usage = usage;
        return true;
    case DirectWait::NotExited:
        return false;
    case DirectWait::Unavailable:
        break;
    }
    auto request =
        std::make_shared<UnixChildProcessWaitRequest>( m_threadModel, m_pid, deadline, stop );
    m_waitLink->AddPending( request );
    Potential<std::pair<int, rusage>> const result = request->Wait();
    if ( !result.Exists() ) {
        return false;
    }
    m_status = result.Get().first;
    m_usage = result.Get().second;
    return true;
}

bool ChildProcess::Wait() {
    if ( m_status.Exists() ) {
        return true;
    }
    int status = 0;
    rusage usage = {};
    int result;
    while ( ( result = wait4( m_pid, &status, 0, &usage ) ) == -1 && errno == EINTR ) {
    }
    if ( result == -1 ) {
        throw ErrnoException( "Failed to wait for process " + std::to_string( m_pid ), errno );
    }
    if ( result != m_pid ) {
        return false;
    }
    m_status = status;
    m_usage = usage;
    return true;
}

bool ChildProcess::Kill() {
    if ( m_status.Exists() ) {
        return true;
    }
    if ( m_useProcessGroup ) {
        if ( kill( -m_pid, SIGKILL ) == -1 ) {
            throw ErrnoException( "Failed to kill child process group " + std::to_string( m_pid ),
                                  errno );
        }
    } else if ( kill( m_pid, SIGKILL ) == -1 ) {
        throw ErrnoException( "Failed to kill child process " + std::to_string( m_pid ), errno );
    }
    bool const reaped = Wait();
    m_killed = true;
    return reaped;
}

Potential<int> ChildProcess::ExitCode() const {
    if ( !m_status.Exists() || m_killed ) {
        return {};
    }
    int const status = m_status.Get();
    if ( WIFSIGNALED( status ) ) {
        return 1;
    }
    return WEXITSTATUS( status );
}

Potential<ChildProcessTimes> ChildProcess::Times() const {
    if ( !m_usage.Exists() ) {
        return {};
    }
    ChildProcessTimes times;
    times.userTime = Posix::TimeValToTimeDifference( m_usage.Get().ru_utime );
    times.sysTime = Posix::TimeValToTimeDifference( m_usage.Get().ru_stime );
    return times;
}

::ChildProcessSink& ChildProcess::Stdin() {
    if ( m_stdin.Get() == nullptr ) {
        throw StdinIsNotAPipe();
    }
    return *m_stdin;
}

::ChildProcessSource& ChildProcess::Stdout() {
    if ( m_stdout.Get() == nullptr ) {
        throw StdoutIsNotAPipe();
    }
    return *m_stdout;
}

::ChildProcessSource& ChildProcess::Stderr() {
    if ( m_stderr.Get() == nullptr ) {
        throw StderrIsNotAPipe();
    }
    return *m_stderr;
}

::ChildProcessSink& ChildProcess::ExtraPipeIn() {
    KORVEL_ASSERT( m_extraPipeIn.Get() != nullptr );
    return *m_extraPipeIn;
}

::ChildProcessSource& ChildProcess::ExtraPipeOut() {
    KORVEL_ASSERT( m_extraPipeOut.Get() != nullptr );
    return *m_extraPipeOut;
}

ChildProcessModel::ChildProcessModel( Clock const& clock, ThreadModel const& threadModel )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_ownWaitThread( new GlobalUnixChildProcessWaitThread(
          clock, threadModel, UnixChildProcessWaitThread::Signal ) ),
      m_waitThread( *m_ownWaitThread ) {}

ChildProcessModel::ChildProcessModel( Clock const& clock,
                                      ThreadModel const& threadModel,
                                      UseGlobalWaitThread )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_waitThread( GlobalUnixChildProcessWaitThread::Get() ) {}

ChildProcessModel::~ChildProcessModel() = default;

Owned<::ChildProcess*, DisposeByDeleting> ChildProcessModel::Spawn(
    ChildProcessOptions const& options ) {
    return Owned<::ChildProcess*, DisposeByDeleting>(
        new ChildProcess( m_clock, m_threadModel, m_waitThread, options ) );
}

Owned<::ChildProcessSource*, DisposeByDeleting> ChildProcessModel::Stdin() {
    Posix::OwnedFileDescriptor fd =
        DuplicateCloseExec( 0, "Failed to duplicate stdin file descriptor" );
    return Owned<::ChildProcessSource*, DisposeByDeleting>(
        new ChildProcessSource( m_clock, std::move( fd ) ) );
}

Owned<::ChildProcessSink*, DisposeByDeleting> ChildProcessModel::Stdout() {
    Posix::OwnedFileDescriptor fd =
        DuplicateCloseExec( 1, "Failed to duplicate stdout file descriptor" );
    // Shares its open file with descriptor 1, whose mode must not change under other writers.
    return Owned<::ChildProcessSink*, DisposeByDeleting>(
        new ChildProcessSink( m_clock, std::move( fd ), true ) );
}

Owned<::ChildProcessSource*, DisposeByDeleting> ChildProcessModel::TakeExtraPipeIn(
    std::string const& variableName ) {
    Posix::OwnedFileDescriptor fd( TakeInheritedDescriptor( variableName ) );
    return Owned<::ChildProcessSource*, DisposeByDeleting>(
        new ChildProcessSource( m_clock, std::move( fd ) ) );
}

Owned<::ChildProcessSink*, DisposeByDeleting> ChildProcessModel::TakeExtraPipeOut(
    std::string const& variableName ) {
    Posix::OwnedFileDescriptor fd( TakeInheritedDescriptor( variableName ) );
    return Owned<::ChildProcessSink*, DisposeByDeleting>(
        new ChildProcessSink( m_clock, std::move( fd ) ) );
}

}  // namespace Unix
