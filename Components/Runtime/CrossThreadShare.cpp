// CrossThreadShare.cpp - a ring of copies that share one mutex.

#include "Runtime/CrossThreadShare.h"

#include <functional>
#include <utility>

#include "Runtime/Mutex.h"
#include "Runtime/Posix/IgnoredFailure.h"
#include "Runtime/ThreadModel.h"

CrossThreadShare::CrossThreadShare( ThreadModel const& threadModel )
    : m_next( this ), m_previous( this ), m_mutex( threadModel.NewMutex( false ).Release() ) {}

CrossThreadShare::CrossThreadShare( CrossThreadShare const& other )
    : m_next( this ), m_previous( this ), m_mutex( other.m_mutex ) {
    MutexLock lock = LockMutex( *m_mutex );
    CrossThreadShare& before = const_cast<CrossThreadShare&>( other );
    m_previous = &before;
    m_next = before.m_next;
    before.m_next->m_previous = this;
    before.m_next = this;
}

CrossThreadShare& CrossThreadShare::operator=( CrossThreadShare const& other ) {
    CrossThreadShare copy( other );
    Swap( copy );
    return *this;
}

CrossThreadShare::~CrossThreadShare() {
    bool last;
    try {
        MutexLock lock = LockMutex( *m_mutex );
        last = Leave();
    } catch ( ... ) {
        Posix::LogIgnoredException();
        // Leave all the same: a member left in the ring would dangle.
        last = Leave();
    }
    if ( last ) {
        delete m_mutex;
    }
}

bool CrossThreadShare::Leave() {
    bool const last = m_next == this;
    m_previous->m_next = m_next;
    m_next->m_previous = m_previous;
    return last;
}

void CrossThreadShare::Swap( CrossThreadShare& other ) {
    if ( &other == this ) {
        return;
    }
    Mutex* const mine = m_mutex;
    Mutex* const theirs = other.m_mutex;
    if ( mine == theirs ) {
        // Both in one ring: exchanging places would change nothing anyone can observe.
        return;
    }
    bool const mineFirst = std::less<Mutex*>()( mine, theirs );
    MutexLock first = LockMutex( mineFirst ? *mine : *theirs );
    MutexLock second = LockMutex( mineFirst ? *theirs : *mine );

    CrossThreadShare* const myPrevious = m_previous;
    CrossThreadShare* const myNext = m_next;
    CrossThreadShare* const theirPrevious = other.m_previous;
    CrossThreadShare* const theirNext = other.m_next;
    bool const iWasAlone = myNext == this;
    bool const theyWereAlone = theirNext == &other;

    // Other takes this one's place in its ring, and this one takes other's.
    if ( iWasAlone ) {
        other.m_next = other.m_previous = &other;
    } else {
        other.m_previous = myPrevious;
        other.m_next = myNext;
        myPrevious->m_next = &other;
        myNext->m_previous = &other;
    }
    if ( theyWereAlone ) {
        m_next = m_previous = this;
    } else {
        m_previous = theirPrevious;
        m_next = theirNext;
        theirPrevious->m_next = this;
        theirNext->m_previous = this;
    }
    std::swap( m_mutex, other.m_mutex );
}

bool CrossThreadShare::Alone() const {
    MutexLock lock = LockMutex( *m_mutex );
    return m_next == this;
}
