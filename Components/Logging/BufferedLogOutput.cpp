// BufferedLogOutput.cpp - the queued process log output and its serialising thread.

#include "Logging/BufferedLogOutput.h"

#include <pthread.h>

#include <atomic>
#include <iostream>

#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>

#include "Logging/LogConfig.h"
#include "Logging/LogDestination.h"
#include "Logging/LogTimeStamp.h"
#include "Runtime/CurrentThread.h"
#include "Runtime/Posix/PosixTime.h"
#include "Runtime/ThreadAffinity.h"
#include "Runtime/ThreadModel.h"
#include "Runtime/ThreadNames.h"

namespace {

// Bumped in the child after a fork, whose one thread has a new kernel id.
std::atomic<unsigned> g_forkGeneration{ 0 };

void AfterForkInChild() {
    g_forkGeneration.fetch_add( 1, std::memory_order_relaxed );
}

[[maybe_unused]] int const g_forkHandler = pthread_atfork( nullptr, nullptr, &AfterForkInChild );

// What a writer stamps on its items, kept per thread so that a statement costs no system call
// for the thread id and no lock for the name. Trivially destructible: statements made while the
// thread's other thread-locals are torn down still find it intact.
struct WriterIdentity {
    bool known;
    unsigned generation;
    unsigned id;
    std::string const* name;
};

thread_local constinit WriterIdentity t_writer{ false, 0, 0, nullptr };

WriterIdentity const& CurrentWriter() {
    WriterIdentity& writer = t_writer;
    unsigned const generation = g_forkGeneration.load( std::memory_order_relaxed );
    if ( !writer.known || writer.generation != generation ) {
        writer.id = KorvelGetCurrentThreadId();
        writer.generation = generation;
        writer.known = true;
    }
    std::string const& name = GetCurrentThreadName();
    if ( writer.name == nullptr || *writer.name != name ) {
        writer.name = &InternThreadName( name );
    }
    return writer;
}

void WriteInternalLine( LogDestination& destination, std::string const& text ) {
    LogItem const item( text );
    std::string const prefix = LogTimeStamp( 0, 0 );
    destination.Output( AsOctets( prefix ), item );
}

}  // namespace

struct BufferedLogOutput::BufferFilter {
    boost::regex expression;
};

BufferedLogOutput::BufferedLogOutput( ThreadModel& threads, LogConfig const& config )
    : m_settings( threads ),
      m_wakeMutex( threads.NewMutex( false ) ),
      m_wakeCondition( m_wakeMutex->NewConditionVariable() ) {
    Reconfigure( config );
    m_thread = threads.NewThread( [this] { DoSerializingThread(); } );
}

BufferedLogOutput::~BufferedLogOutput() {
    bool stopped = false;
    try {
        StopSerializingThread();
        m_thread.Reset();
        stopped = true;
    } catch ( ... ) {
        WriteLogTextToStandardError(
            "Failed to stop the log serializing thread: " + WhatOfCaughtException() + "\n" );
    }
    // Only once the thread is gone may this thread touch the destinations.
    if ( stopped ) {
        try {
            DoSerialize();
        } catch ( ... ) {
            WriteLogTextToStandardError(
                "Failed to write the last log lines: " + WhatOfCaughtException() + "\n" );
        }
    }
}

void BufferedLogOutput::Output( std::string& text, unsigned level, LogName log ) {
    try {
        if ( m_pendingCount.load( std::memory_order_relaxed ) >=
             m_bufferSize.load( std::memory_order_relaxed ) ) {
            m_droppedCount.fetch_add( 1, std::memory_order_relaxed );
            m_droppedTotal.fetch_add( 1, std::memory_order_relaxed );
            return;
        }
        m_pendingCount.fetch_add( 1, std::memory_order_relaxed );
        WriterIdentity const& writer = CurrentWriter();
        auto* const item = new LogItem( text, level, log, writer.id, writer.name,
                                        static_cast<std::uint64_t>( Posix::NowUnixTimeMillis() ) );
        if ( m_queue.Queue( item ) ) {
            WakeSerializingThread();
        }
    } catch ( ... ) {
        // Out of memory or a broken wake lock: the statement counts as dropped (when it was not
        // queued) and the writer goes on undisturbed.
        if ( !text.empty() ) {
            m_droppedCount.fetch_add( 1, std::memory_order_relaxed );
            m_droppedTotal.fetch_add( 1, std::memory_order_relaxed );
        }
    }
}

void BufferedLogOutput::SetBufferSize( unsigned size ) {
    m_bufferSize.store( size, std::memory_order_seq_cst );
    std::atomic_thread_fence( std::memory_order_seq_cst );
}

unsigned BufferedLogOutput::GetBufferSize() const {
    return m_bufferSize.load( std::memory_order_relaxed );
}

bool BufferedLogOutput::SetBufferFilterString( std::string const& filter ) {
    // Compiled once here rather than at every pass: an expression that does not compile would
    // otherwise end every pass and silently lose all logging until it is changed.
    std::shared_ptr<BufferFilter const> compiled;
    std::string rejection;
    if ( !filter.empty() ) {
        try {
            compiled.reset( new BufferFilter{
                boost::regex( filter, boost::regex::normal | boost::regex::icase ) } );
        } catch ( ... ) {
            rejection = WhatOfCaughtException();
        }
    }
    {
        auto settings = m_settings.Lock();
        if ( rejection.empty() ) {
            settings->bufferFilterString = filter;
            settings->bufferFilter = std::move( compiled );
            return true;
        }
        settings->notices.push_back( "InvalidLogBufferFilter: rejected '" + filter +
                                     "', keeping '" + settings->bufferFilterString +
                                     "': " + rejection + "\n" );
    }
    // The notice bypasses the filter in force, so the rejection shows whatever that filter is.
    WakeSerializingThread();
    return false;
}

std::string BufferedLogOutput::GetBufferFilterString() const {
    return m_settings.Lock()->bufferFilterString;
}

void BufferedLogOutput::SetContinuousLogFilterString( std::string const& filter ) {
    m_settings.Lock()->continuousLogFilterString = filter;
}

std::string BufferedLogOutput::GetContinuousLogFilterString() const {
    return m_settings.Lock()->continuousLogFilterString;
}

void BufferedLogOutput::Reconfigure( LogConfig const& config ) {
    std::string name = config.GetLogFileName();
    if ( name.empty() ) {
        name = "log";
    }
    std::map<LogName, std::string> const named = config.GetNamedLogs();

    std::shared_ptr<LogDestination> main;
    try {
        main = std::make_shared<NamedLogDestination>( LogName::General, name, config );
    } catch ( ... ) {
        WriteLogTextToStandardError(
            "Error constructing main log destination: " + WhatOfCaughtException() + "\n" );
        throw;
    }

    std::vector<std::shared_ptr<LogDestination>> extra;
    try {
        extra = config.GetLogDestinations();
    } catch ( ... ) {
        WriteLogTextToStandardError(
            "Error constructing custom log destinations: " + WhatOfCaughtException() + "\n" );
    }

    for ( auto const& [log, baseName] : named ) {
        if ( log == LogName::General ) {
            continue;
        }
        try {
            extra.push_back( std::make_shared<NamedLogDestination>( log, baseName, config ) );
        } catch ( ... ) {
            WriteLogTextToStandardError( "Error constructing log destination for named log '" +
                                         baseName + "' : " + WhatOfCaughtException() );
        }
    }

    std::vector<std::shared_ptr<LogDestination>> destinations;
    destinations.reserve( extra.size() + 1 );
    destinations.push_back( main );
    destinations.insert( destinations.end(), extra.begin(), extra.end() );

    auto settings = m_settings.Lock();
    settings->mainDestination = std::move( main );
    settings->destinations.swap( destinations );
    // The old destinations go when the lock is released and the last pass using them ends.
}

void BufferedLogOutput::WakeSerializingThread() {
    auto lock = LockMutex( *m_wakeMutex );
    m_workSignalled = true;
    m_wakeCondition->Signal( lock );
}

void BufferedLogOutput::StopSerializingThread() {
    auto lock = LockMutex( *m_wakeMutex );
    m_stopRequested = true;
    m_wakeCondition->Signal( lock );
}

bool BufferedLogOutput::WaitForWork() {
    auto lock = LockMutex( *m_wakeMutex );
    for ( ;; ) {
        if ( m_stopRequested ) {
            return false;
        }
        if ( m_workSignalled ) {
            m_workSignalled = false;
            return true;
        }
        m_wakeCondition->Wait( lock );
    }
}

void BufferedLogOutput::DoSerializingThread() {
    SetKorvelThreadAffinity( LogThread );
    try {
        RegisterThreadName( "LogSerializingThread" );
    } catch ( ... ) {
    }
    while ( WaitForWork() ) {
        try {
            DoSerialize();
        } catch ( ... ) {
            WriteLogTextToStandardError( "Log serializing pass failed: " + WhatOfCaughtException() +
                                         "\n" );
        }
    }
}

void BufferedLogOutput::DoSerialize() {
    std::shared_ptr<LogDestination> main;
    std::vector<std::shared_ptr<LogDestination>> destinations;
    std::shared_ptr<BufferFilter const> filter;
    std::vector<std::string> notices;
    {
        auto settings = m_settings.Lock();
        main = settings->mainDestination;
        destinations = settings->destinations;
        filter = settings->bufferFilter;
        notices.swap( settings->notices );
    }

    m_pendingCount.exchange( 0 );
    unsigned const dropped = m_droppedCount.exchange( 0 );
    OwnedLogItems const items( m_queue.Flush() );
    LogTimeStampFormatter formatter;

    // Lines the main log could not take, and why the first could not: reported on standard error
    // rather than lost without a word.
    std::uint64_t lost = 0;
    std::string lostBecause;
    auto writeToMain = [&]( std::string const& text ) {
        try {
            WriteInternalLine( *main, text );
        } catch ( ... ) {
            if ( lost++ == 0 ) {
                lostBecause = WhatOfCaughtException();
            }
        }
    };

    if ( main != nullptr ) {
        if ( dropped > 0 ) {
            writeToMain( "DroppedLogMessages, dropCount==" + std::to_string( dropped ) + "\n" );
        }
        for ( std::string const& notice : notices ) {
            writeToMain( notice );
        }
        for ( LogItem const* item = items.First(); item != nullptr; item = item->next ) {
            if ( filter != nullptr ) {
                try {
                    if ( !boost::regex_match( item->text, filter->expression ) ) {
                        continue;
                    }
                } catch ( ... ) {
                    writeToMain( "CaughtExceptionDuringLogOutput: " + WhatOfCaughtException() +
                                 "\n" );
                    continue;
                }
            }
            formatter.Format( item->timeMillis, item->level, item->threadId, item->ThreadName() );
            bool excluded = false;
            for ( auto const& destination : destinations ) {
                // A destination that fails costs its own copy only: the others still get theirs.
                try {
                    if ( destination->ShouldLog( *item ) ) {
                        destination->Output( formatter.Prefix(), *item );
                        excluded = excluded || destination->GetExcludeFromMainLog();
                    }
                } catch ( ... ) {
                    writeToMain( "CaughtExceptionDuringLogOutput: " + WhatOfCaughtException() +
                                 "\n" );
                    if ( destination == main ) {
                        ++lost;
                        // Counted once; the fallback below would only fail again.
                        excluded = true;
                    }
                }
            }
            if ( !excluded && item->level < main->GetVerbosityLevel() ) {
                try {
                    main->Output( formatter.Prefix(), *item );
                } catch ( ... ) {
                    writeToMain( "CaughtExceptionDuringLogOutput: " + WhatOfCaughtException() +
                                 "\n" );
                    ++lost;
                }
            }
        }
    }

    for ( auto const& destination : destinations ) {
        try {
            destination->CloseLogStream();
        } catch ( ... ) {
            std::string const because = WhatOfCaughtException();
            if ( destination != main ) {
                writeToMain( "CaughtExceptionDuringLogOutput: " + because + "\n" );
                // The report itself sits in the main log's buffer.
                try {
                    main->CloseLogStream();
                } catch ( ... ) {
                    ++lost;
                }
            } else if ( lost++ == 0 ) {
                lostBecause = because;
            }
        }
    }

    if ( lost > 0 ) {
        m_linesLostToMainLog += lost;
        if ( !m_mainLogFailing ) {
            m_mainLogFailing = true;
            WriteLogTextToStandardError(
                "Unable to write the main log, log lines are being lost: " + lostBecause + "\n" );
        }
    } else if ( m_mainLogFailing && items.First() != nullptr ) {
        m_mainLogFailing = false;
        WriteLogTextToStandardError( "The main log is written again; " +
                                     std::to_string( m_linesLostToMainLog ) +
                                     " log lines were lost\n" );
        m_linesLostToMainLog = 0;
    }

    MaybeRollLogs( destinations );
}

ScopedBufferedLogOutput::ScopedBufferedLogOutput( ThreadModel& threads, LogConfig const& config )
    : m_output( threads, config ), m_installation( m_output ) {}

Owned<ScopedBufferedLogOutput*> InitLogger( ThreadModel& threads, LogConfig const& config ) {
    std::string const folder = config.GetLogFolderPath();
    try {
        if ( !folder.empty() && !boost::filesystem::exists( folder ) ) {
            boost::filesystem::create_directories( folder );
        }
    } catch ( ... ) {
        std::cerr << "Error creating log folder '" << folder << "': " << WhatOfCaughtException()
                  << std::endl;
    }
    Owned<ScopedBufferedLogOutput*> output( new ScopedBufferedLogOutput( threads, config ) );
    SetDynamicLogThreshold( config.GetMaxVerbosityLevel() );
    return output;
}
