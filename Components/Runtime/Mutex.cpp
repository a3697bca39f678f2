// Mutex.cpp - releasing lock handles.

#include "Runtime/Mutex.h"

#include "Runtime/Posix/IgnoredFailure.h"

void Mutex::Unlocker::operator()( Mutex* mutex ) const noexcept {
    if ( mutex == nullptr ) {
        return;
    }
    try {
        mutex->ReleaseLock();
    } catch ( ... ) {
        Posix::LogIgnoredException();
    }
}
