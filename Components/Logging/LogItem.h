// LogItem.h - a finished statement on its way to the log files, and the lock-free queue of them.

#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Foundation/LogStream.h"

// The one process-wide copy of a thread name, kept until the process ends: items refer to it, so
// handing a statement over copies no name. Safe from any thread.
std::string const& InternThreadName( std::string const& name );

// One statement with who wrote it and when. Items form chains through next; whoever holds the
// first item of a chain owns the chain and releases it with DisposeLogItems.
struct LogItem {
    // Takes the text over, leaving the caller's string empty.
    LogItem( std::string& text,
             unsigned level,
             LogName log,
             unsigned threadId,
             std::string const& threadName,
             std::uint64_t timeMillis );
    // With a name from InternThreadName.
    LogItem( std::string& text,
             unsigned level,
             LogName log,
             unsigned threadId,
             std::string const* internedThreadName,
             std::uint64_t timeMillis );
    // A line the logging core writes about itself: level 0, general log, thread 0, no name, time 0.
    explicit LogItem( std::string const& text );

    LogItem( LogItem const& ) = delete;
    LogItem& operator=( LogItem const& ) = delete;

    // Empty when the writer registered no name.
    std::string const& ThreadName() const { return *threadName; }

    LogItem* next = nullptr;
    std::string text;
    unsigned level = 0;
    LogName log = LogName::General;
    unsigned threadId = 0;
    // Interned; never null.
    std::string const* threadName;
    // Milliseconds since 1970-01-01T00:00:00Z when the statement was handed over.
    std::uint64_t timeMillis = 0;
};

// Releases the item and every item reachable through next; null is allowed.
void DisposeLogItems( LogItem* first );

// Owns a chain of items and disposes of it when destroyed.
class OwnedLogItems {
public:
    explicit OwnedLogItems( LogItem* first ) : m_first( first ) {}

    ~OwnedLogItems() { DisposeLogItems( m_first ); }

    OwnedLogItems( OwnedLogItems const& ) = delete;
    OwnedLogItems& operator=( OwnedLogItems const& ) = delete;

    LogItem* First() const { return m_first; }

private:
    LogItem* m_first;
};

// A lock-free multi-producer queue: any number of threads Queue at once, one thread at a time
// takes everything with Flush. Producers never touch an item after queueing it. The queue owns
// what it holds and disposes of it when destroyed.
class LogItemQueue {
public:
    LogItemQueue() = default;
    ~LogItemQueue();

    LogItemQueue( LogItemQueue const& ) = delete;
    LogItemQueue& operator=( LogItemQueue const& ) = delete;

    // Takes the item over; true when the queue was empty before.
    bool Queue( LogItem* item );

    // Takes the whole chain out, oldest item first; null when empty. The caller owns the result.
    LogItem* Flush();

private:
    // The newest item; the chain runs newest first through next.
    std::atomic<LogItem*> m_head{ nullptr };
};
