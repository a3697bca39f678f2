// ThreadModel.cpp - the POSIX thread model.

#include "Runtime/Posix/ThreadModel.h"

#include "Runtime/Posix/Mutex.h"
#include "Runtime/Posix/ReadWriteLock.h"
#include "Runtime/Posix/Thread.h"
#include "Runtime/ThreadCounter.h"
#include "Runtime/ThreadNames.h"

namespace Posix {

ThreadModel::ThreadModel() {
    InitThreadRegistry( *this );
    m_counter = std::make_shared<ThreadCounter>( NewMutex( false ) );
}

ThreadModel::~ThreadModel() = default;

Owned<::Thread*, DisposeByDeleting> ThreadModel::NewThread( std::function<void()> function ) const {
    return Owned<::Thread*, DisposeByDeleting>(
        new Posix::Thread( std::move( function ), m_counter, nullptr ) );
}

Owned<::Mutex*, DisposeByDeleting> ThreadModel::NewMutex( bool recursive ) const {
    return Owned<::Mutex*, DisposeByDeleting>(
        new Posix::Mutex( recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL ) );
}

Owned<::ReadWriteLock*, DisposeByDeleting> ThreadModel::NewReadWriteLock() const {
    return Owned<::ReadWriteLock*, DisposeByDeleting>( new Posix::ReadWriteLock() );
}

void ThreadModel::LaunchDetachedThread( std::function<void()> function ) const {
    Posix::LaunchDetachedThread( std::move( function ), m_counter );
}

}  // namespace Posix
