// LogMutex.cpp - the POSIX log mutex.

#include "Runtime/Posix/LogMutex.h"

namespace Posix {

LogMutex::LogMutex() {
    if ( pthread_mutex_init( &m_mutex, nullptr ) != 0 ) {
        throw CantCreateLogMutex();
    }
    ConnectToLog();
}

LogMutex::~LogMutex() {
    DisconnectFromLog();
    pthread_mutex_destroy( &m_mutex );
}

void LogMutex::LockLogMutex() {
    if ( pthread_mutex_lock( &m_mutex ) != 0 ) {
        throw CantLockLogMutex();
    }
}

void LogMutex::UnlockLogMutex() {
    if ( pthread_mutex_unlock( &m_mutex ) != 0 ) {
        throw CantUnlockLogMutex();
    }
}

}  // namespace Posix
