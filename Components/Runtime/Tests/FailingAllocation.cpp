// FailingAllocation.cpp - the test binary's replacement of the global operator new and delete.

#include "FailingAllocation.h"

#include <stdlib.h>

#include <cstddef>
#include <new>

namespace {

thread_local int t_failing = 0;

}  // namespace

FailingAllocation::FailingAllocation() {
    ++t_failing;
}

FailingAllocation::~FailingAllocation() {
    --t_failing;
}

// Every form that pairs with the deletes below is replaced, so each block is freed by the
// allocator that made it.
void* operator new( std::size_t size ) {
    if ( t_failing == 0 ) {
        if ( void* block = malloc( size == 0 ? 1 : size ) ) {
            return block;
        }
    }
    throw std::bad_alloc();
}

void* operator new( std::size_t size, std::nothrow_t const& ) noexcept {
    return t_failing == 0 ? malloc( size == 0 ? 1 : size ) : nullptr;
}

void operator delete( void* block ) noexcept {
    free( block );
}

void operator delete( void* block, std::size_t ) noexcept {
    free( block );
}

void operator delete( void* block, std::nothrow_t const& ) noexcept {
    free( block );
}
