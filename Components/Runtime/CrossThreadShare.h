// CrossThreadShare.h - a ring of copies that share one mutex.

#pragma once

class Mutex;
class ThreadModel;

// Copies of one CrossThreadShare form a ring that shares one mutex; the last member to go
// deletes it. Copying, leaving and swapping change the ring only under its mutex; Swap takes
// two rings' mutexes in address order so that opposite swaps cannot deadlock.
class CrossThreadShare {
public:
    explicit CrossThreadShare( ThreadModel const& threadModel );
    CrossThreadShare( CrossThreadShare const& other );
    CrossThreadShare& operator=( CrossThreadShare const& other );
    ~CrossThreadShare();

    void Swap( CrossThreadShare& other );

    // Whether this is the only member of its ring.
    bool Alone() const;

    Mutex& SharedMutex() const { return *m_mutex; }

private:
    // Unlinks this member under the held mutex; true if it was the last.
    bool Leave();

    CrossThreadShare* m_next;
    CrossThreadShare* m_previous;
    Mutex* m_mutex;
};
