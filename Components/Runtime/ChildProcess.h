// ChildProcess.h - the interfaces of child processes, their pipe ends and the factory of both.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Foundation/Range.h"
#include "Runtime/TimeDifference.h"

class ChildProcessOptions;
class Clock;
class StopEvent;

// The child has gone from the other end of a pipe: "Failed to write to child process pipe: " and
// the errno text.
class BrokenPipe : public DetailedException {
public:
    using DetailedException::DetailedException;
};

class StdinIsNotAPipe : public BasicException {};

class StdoutIsNotAPipe : public BasicException {};

class StderrIsNotAPipe : public BasicException {};

// The processor time a child used. The three byte counts are never filled on this platform.
struct ChildProcessTimes {
    TimeDifference userTime;
    TimeDifference sysTime;
    std::uint64_t readBytes = 0;
    std::uint64_t writeBytes = 0;
    std::uint64_t otherBytes = 0;
};

// The writing end of a pipe to another process. Every call takes a time-out and a stop event.
class ChildProcessSink {
public:
    virtual ~ChildProcessSink() = default;

    // Writes the whole range: true when written, false when the time ran out or a stop was
    // requested first. Throws BrokenPipe when the reader has gone.
    virtual bool Write( Range<unsigned char const*> data,
                        TimeDifference timeout,
                        StopEvent const& stop ) = 0;
    // Closes the pipe end, so the reader sees end of data; later calls do nothing.
    virtual void End() = 0;

    // Write then End; throws DetailedException "Stopped while writing to pipe" or "Timed out
    // writing to pipe" when the write did not complete.
    void WriteAndEnd( Range<unsigned char const*> data,
                      TimeDifference timeout,
                      StopEvent const& stop );
};

// The reading end of a pipe from another process. Every call takes a time-out and a stop event.
class ChildProcessSource {
public:
    virtual ~ChildProcessSource() = default;

    // Reads what is there, waiting for some: the count, or 0 on time-out, stop or end of data
    // (which sets the flag).
    virtual std::size_t ReadSome( Range<unsigned char*> buffer,
                                  TimeDifference timeout,
                                  StopEvent const& stop ) = 0;

    // Everything up to end of data, timed on the given clock. Throws DetailedException "Timed
    // out reading from pipe", "Stopped while reading from pipe" or, past sizeCap bytes, "Data
    // read from pipe is too large".
    std::string ReadAll( std::size_t sizeCap,
                         TimeDifference timeout,
                         Clock const& clock,
                         StopEvent const& stop );

    bool endOfData = false;
};

// A started program. Used by one thread at a time.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    virtual int GetProcessId() const = 0;
    // True once the child has ended and been reaped; false when the time ran out or the stop
    // event was set first (the child keeps running and may be waited for again).
    virtual bool WaitFor( TimeDifference timeout ) = 0;
    virtual bool WaitFor( TimeDifference timeout, StopEvent const& stop ) = 0;
    virtual bool Kill() = 0;
    // Empty until reaped and after Kill; 1 for a child ended by a signal.
    virtual Potential<int> ExitCode() const = 0;
    virtual Potential<unsigned> TotalProcessesInGroup() const = 0;
    virtual Potential<ChildProcessTimes> Times() const = 0;
    virtual ChildProcessSink& Stdin() = 0;
    virtual ChildProcessSource& Stdout() = 0;
    virtual ChildProcessSource& Stderr() = 0;
    virtual ChildProcessSink& ExtraPipeIn() = 0;
    virtual ChildProcessSource& ExtraPipeOut() = 0;
};

// Starts programs, and gives a program started this way its own side of the pipes.
class ChildProcessModel {
public:
    // Picks the constructor that uses the process's existing wait thread.
    struct UseGlobalWaitThread {};

    virtual ~ChildProcessModel() = default;

    virtual Owned<ChildProcess*, DisposeByDeleting> Spawn( ChildProcessOptions const& options ) = 0;
    // This process's own standard input and output.
    virtual Owned<ChildProcessSource*, DisposeByDeleting> Stdin() = 0;
    virtual Owned<ChildProcessSink*, DisposeByDeleting> Stdout() = 0;
    // The extra pipes whose descriptor numbers the parent put in the named variables.
    virtual Owned<ChildProcessSource*, DisposeByDeleting> TakeExtraPipeIn(
        std::string const& variableName ) = 0;
    virtual Owned<ChildProcessSink*, DisposeByDeleting> TakeExtraPipeOut(
        std::string const& variableName ) = 0;
};
