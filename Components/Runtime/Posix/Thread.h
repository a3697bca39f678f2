// Thread.h - POSIX threads: joinable threads and detached launches.

#pragma once

#include <pthread.h>

#include <functional>
#include <memory>

#include "Runtime/Thread.h"

class ThreadCounter;

namespace Posix {

// A joinable pthread running a function. Like every thread started here it is counted, logs
// its start and exit, and logs (level 0) instead of propagating whatever its function throws.
// Destruction joins; a failure to join is logged.
class Thread : public ::Thread {
public:
    // attributes may be null (the defaults); given ones must be joinable.
    Thread( std::function<void()> function,
            std::shared_ptr<ThreadCounter> counter,
            pthread_attr_t const* attributes );
    ~Thread() override;
    Thread( Thread const& ) = delete;
    Thread& operator=( Thread const& ) = delete;

    bool IsCurrentThread() const override;
    void SendSignal( int signal ) override;

private:
    pthread_t m_thread;
};

// Starts the function on a detached thread with default attributes set detached.
void LaunchDetachedThread( std::function<void()> function, std::shared_ptr<ThreadCounter> counter );
void LaunchDetachedThread( std::function<void()> function,
                           std::shared_ptr<ThreadCounter> counter,
                           pthread_attr_t const* attributes );

}  // namespace Posix
