// ThreadModel.h - the one factory of threads, mutexes and read/write locks.

#pragma once

#include <functional>

#include "Foundation/Owned.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/Thread.h"

// Every component makes its threads and locks through the ThreadModel it is handed. Threads it
// starts are counted, log their start and exit, and never end the process with an exception.
// All operations are const and safe from any thread; the model must outlive what it made.
class ThreadModel {
public:
    virtual ~ThreadModel() = default;

    // A joinable thread already running the function; destroying the result joins it.
    virtual Owned<Thread*, DisposeByDeleting> NewThread( std::function<void()> function ) const = 0;
    virtual Owned<Mutex*, DisposeByDeleting> NewMutex( bool recursive ) const = 0;
    virtual Owned<ReadWriteLock*, DisposeByDeleting> NewReadWriteLock() const = 0;
    // Starts the function on a detached thread that nobody waits for.
    virtual void LaunchDetachedThread( std::function<void()> function ) const = 0;
};
