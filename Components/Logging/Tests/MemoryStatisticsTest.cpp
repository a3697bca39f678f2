// MemoryStatisticsTest.cpp - the memory size and the fixed allocator statistics.

#include "Logging/MemoryStatistics.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "Foundation/Exceptions.h"
#include "Foundation/ServerDiagnosticData.h"

namespace {

int g_failingName = 0;

long FailNamedQuery( int name ) {
    if ( name == g_failingName ) {
        errno = EINVAL;
        return -1;
    }
    return sysconf( name );
}

}  // namespace

TEST( MemoryStatisticsTest, SystemMemoryIsPagesTimesPageSize ) {
    std::uint64_t const expected = static_cast<std::uint64_t>( sysconf( _SC_PHYS_PAGES ) ) *
                                   static_cast<std::uint64_t>( sysconf( _SC_PAGESIZE ) );
    EXPECT_EQ( expected, GetSystemMemorySize() );
    EXPECT_GT( GetSystemMemorySize(), 0u );
}

TEST( MemoryStatisticsTest, FailedQueriesNameTheQueryAndTheError ) {
    struct {
        int name;
        std::string text;
    } const cases[] = {
        { _SC_PHYS_PAGES, "Failed to get _SC_PHYS_PAGES: " + ErrnoToString( EINVAL ) },
        { _SC_PAGESIZE, "Failed to get _SC_PAGESIZE: " + ErrnoToString( EINVAL ) },
    };

    SetSysconfForTesting( FailNamedQuery );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        g_failingName = c.name;
        try {
            GetSystemMemorySize();
            ADD_FAILURE() << "no exception";
        } catch ( ErrnoException const& e ) {
            EXPECT_EQ( c.text, e.what() );
            EXPECT_EQ( EINVAL, e.ErrorNumber() );
        }
    }
    SetSysconfForTesting( nullptr );
}

TEST( MemoryStatisticsTest, StatisticsAreDisabledAndListsUntouched ) {
    EXPECT_FALSE( AllocationStatisticsEnabled() );
    EXPECT_FALSE( TBBMemoryUtilities::IsUsingTBB() );
    EXPECT_FALSE( TBBMemoryUtilities::UseTBBScalingAlignment() );
    EXPECT_EQ( 0u, TBBMemoryUtilities::GetAlignmentSize() );
    EXPECT_EQ( 0u, GetThreadAllocationSize( 7 ) );
    EXPECT_EQ( 0u, GetDoubleFreeCount() );
    EXPECT_EQ( 0u, GetNonTBBFreeCount() );
    TBBMemoryUtilities::CleanMemoryBuffers();

    std::vector<unsigned long> const original = { 3, 1, 4 };
    for ( auto* fill : { &GetAllocationThreadDetails, &GetDeallocationThreadDetails,
                         &GetPeakAllocationThreadDetails, &GetCurrentAllocationThreadDetails,
                         &GetLargeAllocationDetails, &GetSmallAllocationDetails,
                         &GetLargeDellocationDetails, &GetSmallDeallocationDetails } ) {
        std::vector<unsigned long> details = original;
        fill( details );
        EXPECT_EQ( original, details );
    }

    ServerDiagnosticData data( "ThreadAllocatorStats", 0 );
    WriteThreadMemoryUsageInformation( data );
    EXPECT_TRUE( data.GetValues().empty() );
}
