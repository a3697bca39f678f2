// ThreadModel.h - the POSIX thread model.

#pragma once

#include <memory>

#include "Runtime/Posix/LogMutex.h"
#include "Runtime/ThreadModel.h"

class ThreadCounter;

namespace Posix {

// The thread model of every program role. Its log mutex is made first, so the first model of a
// process provides the process's log lock for as long as it lives; every thread it starts shares
// its counter.
class ThreadModel : public ::ThreadModel {
public:
    ThreadModel();
    ~ThreadModel() override;
    ThreadModel( ThreadModel const& ) = delete;
    ThreadModel& operator=( ThreadModel const& ) = delete;

    Owned<::Thread*, DisposeByDeleting> NewThread( std::function<void()> function ) const override;
    Owned<::Mutex*, DisposeByDeleting> NewMutex( bool recursive ) const override;
    Owned<::ReadWriteLock*, DisposeByDeleting> NewReadWriteLock() const override;
    void LaunchDetachedThread( std::function<void()> function ) const override;

    ThreadCounter const& GetThreadCounter() const { return *m_counter; }

private:
    Posix::LogMutex m_logMutex;
    std::shared_ptr<ThreadCounter> m_counter;
};

}  // namespace Posix
