// FailingAllocation.h - makes the global operator new fail on one thread, to show what a failed
// allocation leaves behind.

#pragma once

// While one lives, every plain operator new on the thread that made it throws std::bad_alloc (the
// nothrow form gives null). Other threads allocate as usual.
class FailingAllocation {
public:
    FailingAllocation();
    ~FailingAllocation();
    FailingAllocation( FailingAllocation const& ) = delete;
    FailingAllocation& operator=( FailingAllocation const& ) = delete;
};
