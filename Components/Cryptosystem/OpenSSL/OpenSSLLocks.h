// OpenSSLLocks.h - what OpenSSL needs of a multi-threaded process, and a Mutex over its locks.

#pragma once

#include "Foundation/Exceptions.h"
#include "Runtime/Mutex.h"

// OpenSSL 3 locks its shared state itself, so there are no callbacks to install: Setup and
// Cleanup only make sure the library is initialised for threads, and may run any number of times.
class OpenSSLLocks {
public:
    static void Setup();
    static void Cleanup();
};

// A Mutex over one of OpenSSL's own locks (taken for writing).
class OpenSSLMutex : public Mutex {
public:
    class NotImplemented : public BasicException {};

    OpenSSLMutex();
    ~OpenSSLMutex() override;

    OpenSSLMutex( OpenSSLMutex const& ) = delete;
    OpenSSLMutex& operator=( OpenSSLMutex const& ) = delete;

    void AquireLock() override;
    void ReleaseLock() override;
    // Throws NotImplemented: OpenSSL's locks have no condition variables.
    Owned<ConditionVariable*, DisposeByDeleting> NewConditionVariable() override;

private:
    void* m_lock;
};
