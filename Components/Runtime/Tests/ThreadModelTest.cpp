// ThreadModelTest.cpp - tests of the thread model, threads, attributes, counting and names.

#include "Runtime/Posix/ThreadModel.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/CurrentThread.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/Thread.h"
#include "Runtime/Posix/ThreadAttributes.h"
#include "Runtime/StopEvent.h"
#include "Runtime/ThreadCounter.h"
#include "Runtime/ThreadLocal.h"
#include "Runtime/ThreadNames.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"
#include "ThreadTestHelpers.h"

namespace {

// A gate that threads wait at until the test opens it.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_open = true;
        m_changed.notify_all();
    }

    void Pass() {
        std::unique_lock<std::mutex> lock( m_mutex );
        m_changed.wait( lock, [this] { return m_open; } );
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

std::string StartingLine( unsigned id, unsigned count, unsigned peak ) {
    return "Thread starting id=" + std::to_string( id ) +
           " threadCount=" + std::to_string( count ) +
           " peakThreadCount=" + std::to_string( peak ) + "\n";
}

std::string ExitingLine( unsigned id, unsigned count, unsigned peak ) {
    return "Thread exiting id=" + std::to_string( id ) + " threadCount=" + std::to_string( count ) +
           " peakThreadCount=" + std::to_string( peak ) + "\n";
}

// The index of the first statement whose text is exactly text, or -1.
int IndexOf( std::vector<CapturedStatement> const& statements, std::string const& text ) {
    for ( size_t i = 0; i < statements.size(); ++i ) {
        if ( statements[i].text == text ) {
            return static_cast<int>( i );
        }
    }
    return -1;
}

TEST( ThreadModelTest, ThreadsAreCountedAndLoggedUnderTheirKernelIds ) {
    Posix::ThreadModel model;
    CapturedLog log;
    unsigned threadId = 0;
    long kernelId = 0;
    model
        .NewThread( [&] {
            threadId = KorvelGetCurrentThreadId();
            kernelId = syscall( SYS_gettid );
        } )
        .Reset();

    EXPECT_EQ( kernelId, static_cast<long>( threadId ) );
    EXPECT_NE( KorvelGetCurrentThreadId(), threadId );
    EXPECT_EQ( static_cast<long>( KorvelGetCurrentThreadId() ), syscall( SYS_gettid ) );
    auto const statements = log.Statements();
    int const starting = IndexOf( statements, StartingLine( threadId, 1, 1 ) );
    int const exiting = IndexOf( statements, ExitingLine( threadId, 0, 1 ) );
    ASSERT_NE( -1, starting ) << log.AllText();
    ASSERT_NE( -1, exiting ) << log.AllText();
    EXPECT_LT( starting, exiting );
    EXPECT_EQ( 90u, statements[starting].level );
    EXPECT_EQ( 90u, statements[exiting].level );
    EXPECT_EQ( 0u, model.GetThreadCounter().Count() );
}

TEST( ThreadModelTest, CountKeepsThePeak ) {
    Posix::ThreadModel model;
    Gate started[3];
    Gate release[3];
    std::vector<Owned<Thread*, DisposeByDeleting>> threads;
    for ( int i = 0; i < 3; ++i ) {
        threads.push_back( model.NewThread( [&, i] {
            started[i].Open();
            release[i].Pass();
        } ) );
    }
    for ( Gate& gate : started ) {
        gate.Pass();
    }
    EXPECT_EQ( 3u, model.GetThreadCounter().Count() );

    release[0].Open();
    release[2].Open();
    threads[0].Reset();
    threads[2].Reset();
    EXPECT_EQ( 1u, model.GetThreadCounter().Count() );
    EXPECT_EQ( 3u, model.GetThreadCounter().PeakCount() );

    release[1].Open();
    threads[1].Reset();
    EXPECT_EQ( 0u, model.GetThreadCounter().Count() );
    EXPECT_EQ( 3u, model.GetThreadCounter().PeakCount() );
}

// Whatever a thread function throws is logged at level 0 before the exit line, and the process
// goes on.
TEST( ThreadModelTest, EscapingExceptionsAreLoggedNotPropagated ) {
    struct Case {
        char const* name;
        std::function<void()> function;
        std::string expectedText;
    };

    Case const cases[] = {
        { "std exception", [] { throw std::runtime_error( "disk on fire" ); }, "disk on fire" },
        { "other type", [] { throw 42; }, "[exception is not derived from std::exception]" },
        { "empty function", std::function<void()>(), "bad_function_call" },
    };
    Posix::ThreadModel model;
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        CapturedLog log;
        std::atomic<unsigned> threadId{ 0 };
        std::function<void()> function = c.function;
        if ( function ) {
            function = [&threadId, inner = c.function] {
                threadId = KorvelGetCurrentThreadId();
                inner();
            };
        }
        model.NewThread( function ).Reset();

        auto const statements = log.Statements();
        int exception = -1;
        int exiting = -1;
        for ( size_t i = 0; i < statements.size(); ++i ) {
            std::string const& text = statements[i].text;
            if ( text.find( " exited with exception: " ) != std::string::npos ) {
                exception = static_cast<int>( i );
                EXPECT_EQ( 0u, statements[i].level );
                EXPECT_EQ( 0, text.rfind( "Thread ", 0 ) );
                EXPECT_EQ( c.expectedText + "\n", text.substr( text.find( ": " ) + 2 ) );
                if ( threadId != 0 ) {
                    EXPECT_EQ( "Thread " + std::to_string( threadId ) +
                                   " exited with exception: " + c.expectedText + "\n",
                               text );
                }
            } else if ( text.rfind( "Thread exiting id=", 0 ) == 0 ) {
                exiting = static_cast<int>( i );
            }
        }
        ASSERT_NE( -1, exception ) << log.AllText();
        EXPECT_LT( exception, exiting ) << log.AllText();
        EXPECT_EQ( 0u, model.GetThreadCounter().Count() );
    }
}

TEST( ThreadModelTest, DetachedThreadsAreCountedAndShielded ) {
    ThreadTest::AwaitableLog log;
    Posix::ThreadModel model;
    std::atomic<unsigned> threadId{ 0 };
    model.LaunchDetachedThread( [&] {
        threadId = KorvelGetCurrentThreadId();
        throw std::runtime_error( "detached failure" );
    } );
    log.AwaitFragment( "Thread exiting id=" );

    std::string const id = std::to_string( threadId.load() );
    EXPECT_TRUE( log.Contains( "Thread starting id=" + id + " threadCount=1 peakThreadCount=1\n" ) )
        << log.AllText();
    EXPECT_TRUE( log.Contains( "Thread " + id + " exited with exception: detached failure\n" ) )
        << log.AllText();
    EXPECT_EQ( 0u, model.GetThreadCounter().Count() );
}

TEST( ThreadModelTest, ThreadKnowsWhetherItIsCurrent ) {
    Posix::ThreadModel model;
    Gate ready;
    Gate checked;
    Thread* self = nullptr;
    bool currentInside = false;
    auto thread = model.NewThread( [&] {
        ready.Pass();
        currentInside = self->IsCurrentThread();
        checked.Open();
    } );
    self = thread.Get();
    EXPECT_FALSE( thread->IsCurrentThread() );
    ready.Open();
    checked.Pass();
    thread.Reset();
    EXPECT_TRUE( currentInside );
}

std::atomic<StopEvent*> g_signalStop{ nullptr };
std::atomic<unsigned> g_signalledThread{ 0 };

void RecordSignalledThread( int ) {
    g_signalledThread = KorvelGetCurrentThreadId();
    g_signalStop.load()->RequestStop();
}

TEST( ThreadModelTest, SendSignalInterruptsThatThread ) {
    struct sigaction previous;
    Posix::InstallSignalAction( SIGUSR2, &RecordSignalledThread, &previous );
    StopEvent stop;
    g_signalStop = &stop;
    Posix::ThreadModel model;
    CapturedLog log;
    std::atomic<unsigned> waiterId{ 0 };
    Gate running;
    auto thread = model.NewThread( [&] {
        waiterId = KorvelGetCurrentThreadId();
        running.Open();
        stop.Wait();
    } );

    // Signalled before or during the wait, the thread ends it; ThreadSanitizer may drop a signal
    // that arrives while the thread is still being set up.
    running.Pass();
    thread->SendSignal( SIGUSR2 );
    thread.Reset();
    sigaction( SIGUSR2, &previous, nullptr );

    EXPECT_EQ( waiterId.load(), g_signalledThread.load() );
    EXPECT_TRUE( log.Contains( "SendSignal to thread id=" ) );
    EXPECT_TRUE( log.Contains( " signal=" + std::to_string( SIGUSR2 ) + "\n" ) );
    EXPECT_TRUE( log.Contains( "SentSignal to thread id=" ) );
}

TEST( ThreadModelTest, PosixThreadAcceptsOnlyJoinableAttributes ) {
    Posix::ThreadModel model;
    auto counter = std::make_shared<ThreadCounter>( model.NewMutex( false ) );
    Posix::ThreadAttributes attributes;
    Posix::SetStackSize( attributes.Get(), 256 * 1024 );
    bool ran = false;
    Posix::Thread( [&] { ran = true; }, counter, attributes.Get() );
    EXPECT_TRUE( ran );

    Posix::SetDetachState( attributes.Get(), PTHREAD_CREATE_DETACHED );
    Assertions::SilenceAssertionFailure( true );
    EXPECT_ASSERTION_FAILURE(
        Posix::Thread( [] {}, counter, attributes.Get() ),
        "attributes == 0 || DetachState( attributes ) == PTHREAD_CREATE_JOINABLE" );
    Assertions::SilenceAssertionFailure( false );
    EXPECT_EQ( 0u, counter->Count() );
    EXPECT_EQ( 1u, counter->PeakCount() );
}

TEST( ThreadModelTest, ThreadAttributesRoundTripAndCheckArguments ) {
    Posix::ThreadAttributes attributes;
    EXPECT_EQ( PTHREAD_CREATE_JOINABLE, Posix::DetachState( attributes.Get() ) );
    Posix::SetDetachState( attributes.Get(), PTHREAD_CREATE_DETACHED );
    EXPECT_EQ( PTHREAD_CREATE_DETACHED, Posix::DetachState( attributes.Get() ) );
    Posix::SetStackSize( attributes.Get(), 16384 );
    EXPECT_EQ( 16384u, Posix::StackSize( attributes.Get() ) );

    Assertions::SilenceAssertionFailure( true );
    EXPECT_ASSERTION_FAILURE( Posix::SetStackSize( attributes.Get(), 16383 ),
                              "stackSize >= PTHREAD_STACK_MIN" );
    EXPECT_ASSERTION_FAILURE( Posix::SetStackSize( nullptr, 65536 ), "attributes != 0" );
    EXPECT_ASSERTION_FAILURE( Posix::SetDetachState( nullptr, PTHREAD_CREATE_DETACHED ),
                              "attributes != 0" );
    EXPECT_ASSERTION_FAILURE(
        Posix::SetDetachState( attributes.Get(), 7 ),
        "detachState == PTHREAD_CREATE_JOINABLE || detachState == PTHREAD_CREATE_DETACHED" );
    Assertions::SilenceAssertionFailure( false );
    EXPECT_EQ( 16384u, Posix::StackSize( attributes.Get() ) );
}

struct Counted {
    Counted() { ++created; }

    ~Counted() { ++deleted; }

    int value = 0;
    static inline std::atomic<int> created{ 0 };
    static inline std::atomic<int> deleted{ 0 };
};

TEST( ThreadModelTest, ThreadLocalValuesArePerThreadAndDeletedWithTheThread ) {
    Counted::created = 0;
    Counted::deleted = 0;
    ThreadLocalPtr<Counted> pointer;
    ThreadLocal<Counted> local;
    pointer.Reset( new Counted );
    pointer.Get()->value = 1;
    Posix::ThreadModel model;
    Counted* seenInThread = pointer.Get();
    int valueInThread = -1;
    model
        .NewThread( [&] {
            seenInThread = pointer.Get();
            pointer.Reset( new Counted );
            valueInThread = local.Get().value;
            local.Get().value = 2;
        } )
        .Reset();

    EXPECT_EQ( nullptr, seenInThread );
    EXPECT_EQ( 0, valueInThread );
    EXPECT_EQ( 1, pointer.Get()->value );
    EXPECT_EQ( 3, Counted::created.load() );
    EXPECT_EQ( 2, Counted::deleted.load() );  // both of the thread's values
    pointer.Reset( nullptr );
    EXPECT_EQ( 3, Counted::deleted.load() );
}

// The registry is process-wide: every test restores saving to off.
class ThreadNamesTest : public ::testing::Test {
protected:
    ~ThreadNamesTest() override { EnableSavedThreadNames( 0 ); }

    Posix::ThreadModel m_model;
};

TEST_F( ThreadNamesTest, CurrentNameIsPerThread ) {
    std::string before = "unset";
    std::string after;
    m_model
        .NewThread( [&] {
            before = GetCurrentThreadName();
            RegisterThreadName( "Worker" );
            after = GetCurrentThreadName();
        } )
        .Reset();
    EXPECT_EQ( "", before );
    EXPECT_EQ( "Worker", after );
}

TEST_F( ThreadNamesTest, NothingIsSavedWhileSavingIsOff ) {
    unsigned id = 0;
    std::string current;
    m_model
        .NewThread( [&] {
            id = KorvelGetCurrentThreadId();
            RegisterThreadName( "Unsaved" );
            current = GetCurrentThreadName();
            EXPECT_EQ( "", GetThreadNames( id ) );
        } )
        .Reset();
    EXPECT_EQ( "Unsaved", current );
    EXPECT_EQ( "", GetThreadNames( id ) );
}

TEST_F( ThreadNamesTest, SavedNamesAccumulateSorted ) {
    EnableSavedThreadNames( 0xFFFFFFFF );
    unsigned id = 0;
    m_model
        .NewThread( [&] {
            id = KorvelGetCurrentThreadId();
            RegisterThreadName( "Zeta" );
            RegisterThreadName( "Alpha" );
            RegisterThreadName( "Zeta" );
        } )
        .Reset();
    EXPECT_EQ( "Alpha+Zeta", GetThreadNames( id ) );
    EXPECT_EQ( "", GetThreadNames( id + 1 ) );

    // Saving off again: the key is 0 AND id, where no names are.
    EnableSavedThreadNames( 0 );
    EXPECT_EQ( "", GetThreadNames( id ) );
}

TEST_F( ThreadNamesTest, ConcurrentRegistrationKeepsEveryName ) {
    EnableSavedThreadNames( 0xFFFFFFFF );
    constexpr int threadCount = 4;
    unsigned ids[threadCount] = {};
    std::vector<Owned<Thread*, DisposeByDeleting>> threads;
    for ( int i = 0; i < threadCount; ++i ) {
        threads.push_back( m_model.NewThread( [&, i] {
            ids[i] = KorvelGetCurrentThreadId();
            for ( int n = 0; n < 20; ++n ) {
                RegisterThreadName( "Name" + std::to_string( n % 2 ) );
                GetThreadNames( ids[i] );
            }
        } ) );
    }
    threads.clear();
    for ( unsigned id : ids ) {
        EXPECT_EQ( "Name0+Name1", GetThreadNames( id ) );
    }
}

TEST( ThreadModelTest, ProcessorCountIsPositive ) {
    EXPECT_GE( GetProcessorCount(), 1u );
    EXPECT_EQ( static_cast<long>( GetProcessorCount() ), sysconf( _SC_NPROCESSORS_CONF ) );
}

}  // namespace
