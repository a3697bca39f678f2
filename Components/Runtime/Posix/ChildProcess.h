// ChildProcess.h - POSIX child processes started by fork and exec, and their pipe ends.

#pragma once

#include <sys/resource.h>

#include <memory>

#include "Foundation/OptionalRef.h"
#include "Runtime/ChildProcess.h"
#include "Runtime/Posix/FileDescriptor.h"

class ThreadModel;
class UnixChildProcessWaitLink;
class UnixChildProcessWaitThread;
class GlobalUnixChildProcessWaitThread;

namespace Unix {

// Our end of a pipe written with poll. Ends we own alone (the pipes made for a child, an
// inherited extra pipe) are made non-blocking, so a reader that stops reading costs at most the
// time-out; on a shared descriptor (our own standard output) a write after poll is kept to
// PIPE_BUF bytes, which a pipe then takes without blocking.
class ChildProcessSink : public ::ChildProcessSink {
public:
    ChildProcessSink( Clock const& clock, Posix::OwnedFileDescriptor fd );
    // For a descriptor whose open file is shared with others, left in blocking mode.
    ChildProcessSink( Clock const& clock, Posix::OwnedFileDescriptor fd, bool shared );

    // Throws BrokenPipe when the reader has gone, ErrnoException "Failed to poll child process
    // pipe" or "Failed to write to child process pipe" otherwise.
    bool Write( Range<unsigned char const*> data,
                TimeDifference timeout,
                StopEvent const& stop ) override;
    void End() override;

private:
    // One write; 0 when the pipe is full.
    std::size_t WriteSome( Range<unsigned char const*> data );

    Clock const& m_clock;
    Posix::OwnedFileDescriptor m_fd;
    bool m_nonBlocking;
};

// Our end of a pipe read with poll.
class ChildProcessSource : public ::ChildProcessSource {
public:
    ChildProcessSource( Clock const& clock, Posix::OwnedFileDescriptor fd );

    // Throws ErrnoException "Failed to poll child process pipe" or "Failed to read from child
    // process pipe".
    std::size_t ReadSome( Range<unsigned char*> buffer,
                          TimeDifference timeout,
                          StopEvent const& stop ) override;

private:
    std::size_t Read( Range<unsigned char*> buffer );

    Clock const& m_clock;
    Posix::OwnedFileDescriptor m_fd;
};

// A child started from ChildProcessOptions. Timed waits go through the wait thread. A child
// dropped without kill on close and without being reaped keeps running; the wait thread reaps it
// once it ends. The handle may outlive its model and the wait thread: it keeps only their link,
// and a child dropped after the thread has gone is reaped by a thread of its own.
class ChildProcess : public ::ChildProcess {
public:
    // Starts the child; set-up failures (pipes, files, fork and exec) throw with nothing left open.
    ChildProcess( Clock const& clock,
                  ThreadModel const& threadModel,
                  UnixChildProcessWaitThread& waitThread,
                  ChildProcessOptions const& options );
    ~ChildProcess() override;
    ChildProcess( ChildProcess const& ) = delete;
    ChildProcess& operator=( ChildProcess const& ) = delete;

    int GetProcessId() const override { return m_pid; }

    bool WaitFor( TimeDifference timeout ) override;
    bool WaitFor( TimeDifference timeout, StopEvent const& stop ) override;
    // Blocks until the child ends; throws ErrnoException "Failed to wait for process <pid>".
    bool Wait();
    // SIGKILL to the child (its group with UseProcessGroup), then Wait. A reaped child is left
    // alone. Throws ErrnoException "Failed to kill child process[ group] <pid>".
    bool Kill() override;
    Potential<int> ExitCode() const override;

    Potential<unsigned> TotalProcessesInGroup() const override { return {}; }

    Potential<ChildProcessTimes> Times() const override;
    ::ChildProcessSink& Stdin() override;
    ::ChildProcessSource& Stdout() override;
    ::ChildProcessSource& Stderr() override;
    ::ChildProcessSink& ExtraPipeIn() override;
    ::ChildProcessSource& ExtraPipeOut() override;

private:
    bool WaitFor( TimeDifference timeout, OptionalRef<StopEvent const> stop );
    void Start( ChildProcessOptions const& options );

    Clock const& m_clock;
    ThreadModel const& m_threadModel;
    std::shared_ptr<UnixChildProcessWaitLink> m_waitLink;
    bool m_useProcessGroup;
    bool m_killOnClose;
    bool m_killed = false;
    int m_pid = -1;
    Potential<int> m_status;
    Potential<rusage> m_usage;
    Owned<ChildProcessSink*, DisposeByDeleting> m_stdin;
    Owned<ChildProcessSource*, DisposeByDeleting> m_stdout;
    Owned<ChildProcessSource*, DisposeByDeleting> m_stderr;
    Owned<ChildProcessSink*, DisposeByDeleting> m_extraPipeIn;
    Owned<ChildProcessSource*, DisposeByDeleting> m_extraPipeOut;
};

// The factory of POSIX children, and this process's own side of its parent's pipes.
class ChildProcessModel : public ::ChildProcessModel {
public:
    // Makes and owns the process's wait thread (Signal style); only one may exist.
    ChildProcessModel( Clock const& clock, ThreadModel const& threadModel );
    // Uses the wait thread that already exists.
    ChildProcessModel( Clock const& clock, ThreadModel const& threadModel, UseGlobalWaitThread );
    ~ChildProcessModel() override;
    ChildProcessModel( ChildProcessModel const& ) = delete;
    ChildProcessModel& operator=( ChildProcessModel const& ) = delete;

    Owned<::ChildProcess*, DisposeByDeleting> Spawn( ChildProcessOptions const& options ) override;
    Owned<::ChildProcessSource*, DisposeByDeleting> Stdin() override;
    Owned<::ChildProcessSink*, DisposeByDeleting> Stdout() override;
    Owned<::ChildProcessSource*, DisposeByDeleting> TakeExtraPipeIn(
        std::string const& variableName ) override;
    Owned<::ChildProcessSink*, DisposeByDeleting> TakeExtraPipeOut(
        std::string const& variableName ) override;

private:
    Clock const& m_clock;
    ThreadModel const& m_threadModel;
    Owned<GlobalUnixChildProcessWaitThread*, DisposeByDeleting> m_ownWaitThread;
    UnixChildProcessWaitThread& m_waitThread;
};

}  // namespace Unix
