// MemoryStatistics.cpp - the machine's memory size and the allocator statistics interface.

#include "Logging/MemoryStatistics.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Foundation/Exceptions.h"

namespace {

std::atomic<long ( * )( int )> g_sysconf{ nullptr };

long Sysconf( int name ) {
    long ( *const query )( int ) = g_sysconf.load( std::memory_order_relaxed );
    return query != nullptr ? query( name ) : sysconf( name );
}

}  // namespace

bool TBBMemoryUtilities::AllocationStatisticsEnabled() {
    return false;
}

unsigned long TBBMemoryUtilities::GetThreadAllocationSize( unsigned int ) {
    return 0;
}

void TBBMemoryUtilities::GetAllocationThreadDetails( std::vector<unsigned long>& ) {}

void TBBMemoryUtilities::GetDeallocationThreadDetails( std::vector<unsigned long>& ) {}

void TBBMemoryUtilities::GetPeakAllocationThreadDetails( std::vector<unsigned long>& ) {}

void TBBMemoryUtilities::GetCurrentAllocationThreadDetails( std::vector<unsigned long>& ) {}

void TBBMemoryUtilities::GetLargeAllocationDetails( std::vector<unsigned long>& ) {}

void TBBMemoryUtilities::GetSmallAllocationDetails( std::vector<unsigned long>& ) {}

void TBBMemoryUtilities::GetLargeDellocationDetails( std::vector<unsigned long>& ) {}

void TBBMemoryUtilities::GetSmallDeallocationDetails( std::vector<unsigned long>& ) {}

unsigned long TBBMemoryUtilities::GetDoubleFreeCount() {
    return 0;
}

unsigned long TBBMemoryUtilities::GetNonTBBFreeCount() {
    return 0;
}

void TBBMemoryUtilities::WriteThreadMemoryUsageInformation( ServerDiagnosticData& ) {}

void TBBMemoryUtilities::CleanMemoryBuffers() {}

bool TBBMemoryUtilities::IsUsingTBB() {
    return false;
}

unsigned long TBBMemoryUtilities::GetAlignmentSize() {
    return 0;
}

bool TBBMemoryUtilities::UseTBBScalingAlignment() {
    return false;
}

bool AllocationStatisticsEnabled() {
    return TBBMemoryUtilities::AllocationStatisticsEnabled();
}

unsigned long GetThreadAllocationSize( unsigned int thread ) {
    return TBBMemoryUtilities::GetThreadAllocationSize( thread );
}

void GetAllocationThreadDetails( std::vector<unsigned long>& details ) {
    TBBMemoryUtilities::GetAllocationThreadDetails( details );
}

void GetDeallocationThreadDetails( std::vector<unsigned long>& details ) {
    TBBMemoryUtilities::GetDeallocationThreadDetails( details );
}

void GetPeakAllocationThreadDetails( std::vector<unsigned long>& details ) {
    TBBMemoryUtilities::GetPeakAllocationThreadDetails( details );
}

void GetCurrentAllocationThreadDetails( std::vector<unsigned long>& details ) {
    TBBMemoryUtilities::GetCurrentAllocationThreadDetails( details );
}

void GetLargeAllocationDetails( std::vector<unsigned long>& details ) {
    TBBMemoryUtilities::GetLargeAllocationDetails( details );
}

void GetSmallAllocationDetails( std::vector<unsigned long>& details ) {
    TBBMemoryUtilities::GetSmallAllocationDetails( details );
}

void GetLargeDellocationDetails( std::vector<unsigned long>& details ) {
    TBBMemoryUtilities::GetLargeDellocationDetails( details );
}

void GetSmallDeallocationDetails( std::vector<unsigned long>& details ) {
    TBBMemoryUtilities::GetSmallDeallocationDetails( details );
}

unsigned long GetDoubleFreeCount() {
    return TBBMemoryUtilities::GetDoubleFreeCount();
}

unsigned long GetNonTBBFreeCount() {
    return TBBMemoryUtilities::GetNonTBBFreeCount();
}

void WriteThreadMemoryUsageInformation( ServerDiagnosticData& data ) {
    TBBMemoryUtilities::WriteThreadMemoryUsageInformation( data );
}

void InitMemoryPool( AppConfig const& ) {}

void UpdateMemoryConfiguration( AppConfig const& ) {}

std::uint64_t GetSystemMemorySize() {
    // ErrnoException adds ": " and the error's text itself.
    errno = 0;
    long const pages = Sysconf( _SC_PHYS_PAGES );
    if ( pages == -1 ) {
        throw ErrnoException( "Failed to get _SC_PHYS_PAGES", errno );
    }
    errno = 0;
    long const pageSize = Sysconf( _SC_PAGESIZE );
    if ( pageSize == -1 ) {
        throw ErrnoException( "Failed to get _SC_PAGESIZE", errno );
    }
    return static_cast<std::uint64_t>( pages ) * static_cast<std::uint64_t>( pageSize );
}

void SetSysconfForTesting( long ( *query )( int name ) ) {
    g_sysconf.store( query, std::memory_order_relaxed );
}
