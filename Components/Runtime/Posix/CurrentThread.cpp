// CurrentThread.cpp - processor count and the kernel id of the calling thread.

#include "Runtime/CurrentThread.h"

#include <unistd.h>

#include "Foundation/NumericConversion.h"

unsigned int GetProcessorCount() {
    long const count = sysconf( _SC_NPROCESSORS_CONF );
    // sysconf reports failure as -1; callers divide by the count.
    return count < 1 ? 1 : Narrow<unsigned int>( count );
}

unsigned int KorvelGetCurrentThreadId() {
    return Narrow<unsigned int>( gettid() );
}
