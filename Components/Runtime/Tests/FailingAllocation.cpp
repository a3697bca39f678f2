// FailingAllocation.cpp - the test binary's replacement of the global operator new and delete.

#include "FailingAllocation.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local int t_failing = 0;

void* Allocate( std::size_t size ) {
    return t_failing == 0 ? std::malloc( size != 0 ? size : 1 ) : nullptr;
}

}  // namespace

FailingAllocation::FailingAllocation() {
    ++t_failing;
}

FailingAllocation::~FailingAllocation() {
    --t_failing;
}

// The unaligned forms are replaced together, so every block is freed by its own kind; out of line,
// since g++ takes an inlined free for a mismatch with the replaced new.
[[gnu::noinline]] void* operator new( std::size_t size ) {
    if ( void* block = Allocate( size ) ) {
        return block;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void* operator new[]( std::size_t size ) {
    return operator new( size );
}

[[gnu::noinline]] void* operator new( std::size_t size, std::nothrow_t const& ) noexcept {
    return Allocate( size );
}

[[gnu::noinline]] void* operator new[]( std::size_t size, std::nothrow_t const& ) noexcept {
    return Allocate( size );
}

[[gnu::noinline]] void operator delete( void* block ) noexcept {
    std::free( block );
}

[[gnu::noinline]] void operator delete[]( void* block ) noexcept {
    std::free( block );
}

[[gnu::noinline]] void operator delete( void* block, std::size_t ) noexcept {
    std::free( block );
}

[[gnu::noinline]] void operator delete[]( void* block, std::size_t ) noexcept {
    std::free( block );
}

[[gnu::noinline]] void operator delete( void* block, std::nothrow_t const& ) noexcept {
    std::free( block );
}

[[gnu::noinline]] void operator delete[]( void* block, std::nothrow_t const& ) noexcept {
    std::free( block );
}
