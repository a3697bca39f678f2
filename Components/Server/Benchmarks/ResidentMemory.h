// ResidentMemory.h - the process's resident memory, for benchmarks that report bytes per item.

#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

inline std::size_t ResidentMemoryBytes() {
    std::ifstream statm( "/proc/self/statm" );
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * std::size_t( sysconf( _SC_PAGESIZE ) );
}
