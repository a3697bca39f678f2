// MemoryStatisticsTest.cpp - the memory size and the fixed allocator statistics.

#include "Logging/MemoryStatistics.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"

TEST( MemoryStatisticsTest, SystemMemoryIsPagesTimesPageSize ) {
    std::uint64_t const expected = static_cast<std::uint64_t>( sysconf( _SC_PHYS_PAGES ) ) *
                                   static_cast<std::uint64_t>( sysconf( _SC_PAGESIZE ) );
    EXPECT_EQ( expected, GetSystemMemorySize() );
    EXPECT_GT( GetSystemMemorySize(), 0u );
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
