// FailedAllocationTest.cpp - statements whose insertions run out of memory leave the caller's
// own result in place.

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Foundation/Assertions.h"
#include "Logging/StatusRecorder.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

// This binary's operator new fails on request, on the requesting thread only. The unaligned forms
// are replaced together so that every block they hand out is freed by its own kind; kept out of
// line, since g++ takes an inlined free for a mismatch with the replaced new.
namespace {

thread_local std::size_t t_failFrom = SIZE_MAX;

void* Allocate( std::size_t size ) {
    if ( size >= t_failFrom ) {
        return nullptr;
    }
    return std::malloc( size != 0 ? size : 1 );
}

// Allocations of at least `from` bytes on this thread fail while it lives.
class FailingAllocations {
public:
    explicit FailingAllocations( std::size_t from ) : m_previous( t_failFrom ) {
        t_failFrom = from;
    }

    ~FailingAllocations() { t_failFrom = m_previous; }

private:
    std::size_t m_previous;
};

}  // namespace

[[gnu::noinline]] void* operator new( std::size_t size ) {
    if ( void* p = Allocate( size ) ) {
        return p;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new[]( std::size_t size ) {
    return operator new( size );
}

[[gnu::noinline]] void* operator new( std::size_t size, std::nothrow_t const& ) noexcept {
    return Allocate( size );
}

[[gnu::noinline]] void* operator new[]( std::size_t size, std::nothrow_t const& ) noexcept {
    return Allocate( size );
}

[[gnu::noinline]] void operator delete( void* p ) noexcept {
    std::free( p );
}

[[gnu::noinline]] void operator delete[]( void* p ) noexcept {
    std::free( p );
}

[[gnu::noinline]] void operator delete( void* p, std::size_t ) noexcept {
    std::free( p );
}

[[gnu::noinline]] void operator delete[]( void* p, std::size_t ) noexcept {
    std::free( p );
}

[[gnu::noinline]] void operator delete( void* p, std::nothrow_t const& ) noexcept {
    std::free( p );
}

[[gnu::noinline]] void operator delete[]( void* p, std::nothrow_t const& ) noexcept {
    std::free( p );
}

namespace {

class FixedClock : public Clock {
public:
    AbsoluteTime Now() const override { return AbsoluteTime( 600000000.0 ); }

    MonotonicTime NowMonotonic() const override { return MonotonicTime(); }

    void SleepFor( TimeDifference ) const override {}
};

}  // namespace

TEST( FailedAllocationTest, FailedChecksStillThrowTheirOwnFailure ) {
    bool thrown = false;
    bool returned = false;
    {
        FailingAllocations const failing( 0 );
        try {
            Assertions::FailAssertion( "Line 1: error: assertion 'false' failed" );
        } catch ( Assertions::AssertionFailure const& ) {
            thrown = true;
        } catch ( ... ) {
        }
        try {
            Assertions::FailAssertionWithoutThrowing( "Line 2: error: assertion 'false' failed" );
            returned = true;
        } catch ( ... ) {
        }
    }
    EXPECT_TRUE( thrown );
    EXPECT_TRUE( returned );
}

TEST( FailedAllocationTest, StatusRecordsKeepWhatTheirLogLineCouldNotTake ) {
    Posix::ThreadModel threads;
    FixedClock clock;
    MockAppConfig settings;
    settings.SetNumeric( "Logs.EnableLoadActionsStatus", 1 );
    StatusRecorderConfiguration configuration( threads, settings );
    StatusRecorder recorder( threads, clock, "Load Actions Status", configuration );
    CapturedLog log( 100 );
    std::string const message( 1000, 'm' );
    {
        // The record's copy of the message fits; the longer log line does not.
        FailingAllocations const failing( message.size() + 2 );
        EXPECT_NO_THROW( recorder.AddMessage( message ) );
        EXPECT_NO_THROW( recorder.AddProperty( "key", message ) );
    }
    auto const properties = recorder.GetCurrentRecord().GetProperties();
    ASSERT_EQ( 2u, properties.size() );
    EXPECT_EQ( message, properties[0].key );
    EXPECT_EQ( "key", properties[1].key );
    EXPECT_EQ( message, properties[1].value );
}
