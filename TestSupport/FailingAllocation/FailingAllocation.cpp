// FailingAllocation.cpp - the test binary's replacement of the global operator new and delete.

#include "TestSupport/FailingAllocation/FailingAllocation.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t t_failFrom = SIZE_MAX;

void* Allocate( std::size_t size ) {
    return size < t_failFrom ? std::malloc( size != 0 ? size : 1 ) : nullptr;
}

}  // namespace

FailingAllocation::FailingAllocation( std::size_t from ) : m_previous( t_failFrom ) {
    t_failFrom = from;
}

FailingAllocation::~FailingAllocation() {
    t_failFrom = m_previous;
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
