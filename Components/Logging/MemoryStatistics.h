// MemoryStatistics.h - the machine's memory size and the allocator statistics interface.

#pragma once

#include <cstdint>
#include <vector>

class AppConfig;
class ServerDiagnosticData;

// Per-thread allocator statistics. The process runs on the standard allocator, which keeps
// none, so statistics read as disabled, counts as zero, and detail lists stay as passed in.
class TBBMemoryUtilities {
public:
    static bool AllocationStatisticsEnabled();
    static unsigned long GetThreadAllocationSize( unsigned int thread );
    static void GetAllocationThreadDetails( std::vector<unsigned long>& details );
    static void GetDeallocationThreadDetails( std::vector<unsigned long>& details );
    static void GetPeakAllocationThreadDetails( std::vector<unsigned long>& details );
    static void GetCurrentAllocationThreadDetails( std::vector<unsigned long>& details );
    static void GetLargeAllocationDetails( std::vector<unsigned long>& details );
    static void GetSmallAllocationDetails( std::vector<unsigned long>& details );
    static void GetLargeDellocationDetails( std::vector<unsigned long>& details );
    static void GetSmallDeallocationDetails( std::vector<unsigned long>& details );
    static unsigned long GetDoubleFreeCount();
    static unsigned long GetNonTBBFreeCount();
    static void WriteThreadMemoryUsageInformation( ServerDiagnosticData& data );
    static void CleanMemoryBuffers();
    static bool IsUsingTBB();
    static unsigned long GetAlignmentSize();
    static bool UseTBBScalingAlignment();
};

bool AllocationStatisticsEnabled();
unsigned long GetThreadAllocationSize( unsigned int thread );
void GetAllocationThreadDetails( std::vector<unsigned long>& details );
void GetDeallocationThreadDetails( std::vector<unsigned long>& details );
void GetPeakAllocationThreadDetails( std::vector<unsigned long>& details );
void GetCurrentAllocationThreadDetails( std::vector<unsigned long>& details );
void GetLargeAllocationDetails( std::vector<unsigned long>& details );
void GetSmallAllocationDetails( std::vector<unsigned long>& details );
void GetLargeDellocationDetails( std::vector<unsigned long>& details );
void GetSmallDeallocationDetails( std::vector<unsigned long>& details );
unsigned long GetDoubleFreeCount();
unsigned long GetNonTBBFreeCount();
void WriteThreadMemoryUsageInformation( ServerDiagnosticData& data );

// The standard allocator has nothing to configure; these read nothing.
void InitMemoryPool( AppConfig const& config );
void UpdateMemoryConfiguration( AppConfig const& config );

// Physical memory in bytes; ErrnoException when the system cannot say.
std::uint64_t GetSystemMemorySize();

// Replaces sysconf in GetSystemMemorySize, so tests can make it fail; null restores sysconf.
void SetSysconfForTesting( long ( *query )( int name ) );
