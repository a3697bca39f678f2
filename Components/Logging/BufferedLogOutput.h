// BufferedLogOutput.h - the process log output of every role: a bounded lock-free queue emptied
// into the log files by one log-serialising thread; its scoped installation and InitLogger.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/LogStream.h"
#include "Foundation/Owned.h"
#include "Logging/LogItem.h"
#include "Runtime/Mutex.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/Thread.h"

class LogConfig;
class LogDestination;
class ThreadModel;

// Writers never wait for file work: Output wraps the statement in a LogItem, queues it without a
// lock and wakes the "LogSerializingThread" only when the queue was empty. Each pass of that
// thread takes the whole queue, prefixes every line and writes it to every destination that
// takes it (the main log as fallback), closes the files and rolls those at their limits. When
// more than the buffer size of statements wait, new ones are dropped and counted, and the next
// pass writes "DroppedLogMessages, dropCount==<n>" to the main log. Destroying the output runs a
// last pass on the destroying thread, so nothing queued is lost. All public operations are safe
// from any thread; the settings mutex and the wake mutex are never held together.
class BufferedLogOutput : public LogOutput {
public:
    static constexpr unsigned DEFAULT_BUFFER_SIZE = 100000;

    // Builds the destinations and starts the serialising thread. Throws, starting no thread, when
    // the main destination cannot be built.
    BufferedLogOutput( ThreadModel& threads, LogConfig const& config );
    ~BufferedLogOutput() override;

    BufferedLogOutput( BufferedLogOutput const& ) = delete;
    BufferedLogOutput& operator=( BufferedLogOutput const& ) = delete;

    // Takes the text over unless the statement is dropped. Never blocks on file work, never throws.
    void Output( std::string& text, unsigned level, LogName log ) override;

    // The bound on waiting statements, from the next Output on.
    void SetBufferSize( unsigned size );
    unsigned GetBufferSize() const;

    // A case-insensitive regular expression that a statement's whole text must match to be
    // written, from the next pass on; empty for none. An invalid expression is rejected: the
    // filter in force stays, the rejection is written to the main log, and false is returned.
    bool SetBufferFilterString( std::string const& filter );
    std::string GetBufferFilterString() const;

    // Kept for the settings that carry it; no pass consults it.
    void SetContinuousLogFilterString( std::string const& filter );
    std::string GetContinuousLogFilterString() const;

    // Rebuilds the destinations from the configuration. Problems go to standard error; only a
    // main destination that cannot be built throws, and then nothing changes.
    void Reconfigure( LogConfig const& config );

    // Statements dropped because the queue was full, since construction.
    std::uint64_t GetDroppedTotal() const {
        return m_droppedTotal.load( std::memory_order_relaxed );
    }

private:
    struct BufferFilter;

    struct BufferedLogSettings {
        std::string continuousLogFilterString;
        std::string bufferFilterString;
        // The compiled buffer filter; null when there is none.
        std::shared_ptr<BufferFilter const> bufferFilter;
        std::shared_ptr<LogDestination> mainDestination;
        // The main destination first, then the configuration's extra destinations, then the named
        // logs.
        std::vector<std::shared_ptr<LogDestination>> destinations;
        // Lines about the output itself, written unfiltered to the main log by the next pass.
        std::vector<std::string> notices;
    };

    void WakeSerializingThread();
    void StopSerializingThread();
    bool WaitForWork();
    void DoSerializingThread();
    void DoSerialize();

    LogItemQueue m_queue;
    std::atomic<unsigned> m_pendingCount{ 0 };
    std::atomic<unsigned> m_bufferSize{ DEFAULT_BUFFER_SIZE };
    std::atomic<unsigned> m_droppedCount{ 0 };
    std::atomic<std::uint64_t> m_droppedTotal{ 0 };
    MutexGuarded<BufferedLogSettings> m_settings;
    Owned<Mutex*, DisposeByDeleting> m_wakeMutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_wakeCondition;
    bool m_stopRequested = false;
    bool m_workSignalled = false;
    // Used by the passes only (the serialising thread, then the destroying thread after the join).
    bool m_mainLogFailing = false;
    std::uint64_t m_linesLostToMainLog = 0;
    // Last: joined in the destructor before anything it uses goes.
    Owned<Thread*, DisposeByDeleting> m_thread;
};

// The buffered output installed as the process output for its lifetime. Destruction reinstalls
// the previous output first, so the last pass reports its own problems there.
class ScopedBufferedLogOutput {
public:
    ScopedBufferedLogOutput( ThreadModel& threads, LogConfig const& config );

    ScopedBufferedLogOutput( ScopedBufferedLogOutput const& ) = delete;
    ScopedBufferedLogOutput& operator=( ScopedBufferedLogOutput const& ) = delete;

    BufferedLogOutput& GetOutput() { return m_output; }

private:
    BufferedLogOutput m_output;
    ScopedLogOutput m_installation;
};

// Sets logging up for a role: creates the log folder (a failure is reported on standard error
// and logging goes on), installs the buffered output and sets the dynamic threshold to the
// configuration's largest verbosity. Keep the result for the life of the role.
Owned<ScopedBufferedLogOutput*> InitLogger( ThreadModel& threads, LogConfig const& config );
