// LogMutex.h - the POSIX log mutex and its failures.

#pragma once

#include <pthread.h>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"

namespace Posix {

// Failures of the log mutex; they carry no message and no error code.
class LogMutexException : public BasicException {};

class CantCreateLogMutex : public LogMutexException {};

class CantLockLogMutex : public LogMutexException {};

class CantUnlockLogMutex : public LogMutexException {};

// A non-recursive pthread mutex with default attributes that connects itself to the logging
// core on construction (the first one made becomes the process's log lock) and disconnects on
// destruction.
class LogMutex : public ::LogMutex {
public:
    LogMutex();
    ~LogMutex() override;
    LogMutex( LogMutex const& ) = delete;
    LogMutex& operator=( LogMutex const& ) = delete;

    void LockLogMutex() override;
    void UnlockLogMutex() override;

private:
    pthread_mutex_t m_mutex;
};

}  // namespace Posix
