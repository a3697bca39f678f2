// FailingAllocation.h - makes the global operator new fail on one thread, to show what a failed
// allocation leaves behind.

#pragma once

#include <cstddef>

// While one lives, every unaligned operator new of at least `from` bytes on the thread that made it
// throws std::bad_alloc (the nothrow forms give null). Other threads allocate as usual. Linked only
// into the test binaries that need it (Korvel::FailingAllocation): it replaces the global
// operator new and delete of the whole binary.
class FailingAllocation {
public:
    explicit FailingAllocation( std::size_t from = 0 );
    ~FailingAllocation();
    FailingAllocation( FailingAllocation const& ) = delete;
    FailingAllocation& operator=( FailingAllocation const& ) = delete;

private:
    std::size_t m_previous;
};
