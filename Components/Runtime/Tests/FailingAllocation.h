// FailingAllocation.h - makes the global operator new fail on one thread, to show what a failed
// allocation leaves behind.

#pragma once

// While one lives, every unaligned operator new on the thread that made it throws std::bad_alloc
// (the nothrow forms give null). Other threads allocate as usual.
class FailingAllocation {
public:
    FailingAllocation();
    ~FailingAllocation();
    FailingAllocation( FailingAllocation const& ) = delete;
    FailingAllocation& operator=( FailingAllocation const& ) = delete;
};
