// ConcurrentJobQueueFifo.h - the lock-free first-in, first-out list of pointers under the job
// queue.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// A FIFO of values for any number of producers and consumers, made of bounded rings (Vyukov's
// array queue: one compare-and-swap on the ring's tail per push and on its head per pop, and a
// sequence number per cell that hands each cell from its writer to its reader). When the ring in
// use is full, a ring of twice the size takes over: the old one is closed to pushes, and
// consumers move on to the new one only once they have emptied the old, so the order holds
// across rings. Rings are freed only with the list, so a late reader of a retired ring still
// finds it. Values are moved into a cell and out of it, so the list allocates only to grow.
template <typename T>
class ConcurrentJobQueueFifo {
public:
    // Room for at least reserve values before the first growth.
    explicit ConcurrentJobQueueFifo( std::uint32_t reserve ) {
        std::uint64_t capacity = MIN_CAPACITY;
        while ( capacity < reserve ) {
            capacity *= 2;
        }
        m_rings.push_back( std::make_unique<Ring>( capacity ) );
        m_pushRing.store( m_rings.back().get() );
        m_popRing.store( m_rings.back().get() );
    }

    ConcurrentJobQueueFifo( ConcurrentJobQueueFifo const& ) = delete;
    ConcurrentJobQueueFifo& operator=( ConcurrentJobQueueFifo const& ) = delete;

    // Moves the value in. False when the list cannot grow any further; throws std::bad_alloc
    // when a bigger ring cannot be allocated. Either way the list and the value are unchanged.
    bool Push( T&& value ) {
        for ( ;; ) {
            Ring* ring = m_pushRing.load( std::memory_order_acquire );
            if ( ring->TryPush( value ) ) {
                return true;
            }
            std::lock_guard<std::mutex> lock( m_growMutex );
            if ( m_pushRing.load( std::memory_order_acquire ) != ring ) {
                continue;  // Another push grew the list meanwhile.
            }
            if ( ring->capacity >= MAX_CAPACITY ) {
                return false;
            }
            m_rings.reserve( m_rings.size() + 1 );
            auto bigger = std::make_unique<Ring>( ring->capacity * 2 );
            // The successor is known before the ring closes, so a consumer that finds it closed
            // and empty always has somewhere to go.
            ring->next.store( bigger.get(), std::memory_order_release );
            ring->tail.fetch_or( CLOSED, std::memory_order_acq_rel );
            m_pushRing.store( bigger.get(), std::memory_order_release );
            m_rings.push_back( std::move( bigger ) );
        }
    }

    // Moves the oldest value out; false when the list is empty (or its oldest push is still being
    // written).
    bool Pop( T& value ) {
        for ( ;; ) {
            Ring* ring = m_popRing.load( std::memory_order_acquire );
            if ( ring->TryPop( value ) ) {
                return true;
            }
            std::uint64_t const tail = ring->tail.load( std::memory_order_acquire );
            if ( ( tail & CLOSED ) == 0 ||
                 ring->head.load( std::memory_order_acquire ) != ( tail & ~CLOSED ) ) {
                return false;
            }
            // Closed and every pushed value taken: the rest are in the next ring.
            m_popRing.compare_exchange_strong( ring, ring->next.load( std::memory_order_acquire ),
                                               std::memory_order_acq_rel );
        }
    }

private:
    static constexpr std::uint64_t CLOSED = std::uint64_t( 1 ) << 63;
    static constexpr std::uint64_t MIN_CAPACITY = 64;
    static constexpr std::uint64_t MAX_CAPACITY = std::uint64_t( 1 ) << 32;

    struct Cell {
        // pos while free for the push at pos, pos + 1 once that push is written, pos + capacity
        // once taken (free for the push one lap later).
        std::atomic<std::uint64_t> sequence;
        T value;
    };

    struct Ring {
        explicit Ring( std::uint64_t size )
            : capacity( size ), mask( size - 1 ), cells( new Cell[size] ) {
            for ( std::uint64_t i = 0; i < size; ++i ) {
                cells[i].sequence.store( i, std::memory_order_relaxed );
            }
        }

        bool TryPush( T& value ) {
            std::uint64_t position = tail.load( std::memory_order_relaxed );
            for ( ;; ) {
                if ( ( position & CLOSED ) != 0 ) {
                    return false;
                }
                Cell& cell = cells[position & mask];
                std::uint64_t const sequence = cell.sequence.load( std::memory_order_acquire );
                std::int64_t const lag =
                    static_cast<std::int64_t>( sequence ) - static_cast<std::int64_t>( position );
                if ( lag == 0 ) {
                    // A closed tail fails the exchange, so nothing enters a closed ring.
                    if ( tail.compare_exchange_weak( position, position + 1,
                                                     std::memory_order_relaxed ) ) {
                        cell.value = std::move( value );
                        cell.sequence.store( position + 1, std::memory_order_release );
                        return true;
                    }
                } else if ( lag < 0 ) {
                    return false;  // Full: the cell still holds the value of a lap before.
                } else {
                    position = tail.load( std::memory_order_relaxed );
                }
            }
        }

        bool TryPop( T& value ) {
            std::uint64_t position = head.load( std::memory_order_relaxed );
            for ( ;; ) {
                Cell& cell = cells[position & mask];
                std::uint64_t const sequence = cell.sequence.load( std::memory_order_acquire );
                std::int64_t const lag = static_cast<std::int64_t>( sequence ) -
                                         static_cast<std::int64_t>( position + 1 );
                if ( lag == 0 ) {
                    if ( head.compare_exchange_weak( position, position + 1,
                                                     std::memory_order_relaxed ) ) {
                        value = std::move( cell.value );
                        // Whatever the moved-from value still holds goes now, not a lap later.
                        cell.value = T();
                        cell.sequence.store( position + capacity, std::memory_order_release );
                        return true;
                    }
                } else if ( lag < 0 ) {
                    return false;  // Empty, or its push is not yet written.
                } else {
                    position = head.load( std::memory_order_relaxed );
                }
            }
        }

        std::uint64_t const capacity;
        std::uint64_t const mask;
        std::unique_ptr<Cell[]> cells;
        alignas( 64 ) std::atomic<std::uint64_t> tail{ 0 };
        alignas( 64 ) std::atomic<std::uint64_t> head{ 0 };
        alignas( 64 ) std::atomic<Ring*> next{ nullptr };
    };

    alignas( 64 ) std::atomic<Ring*> m_pushRing{ nullptr };
    alignas( 64 ) std::atomic<Ring*> m_popRing{ nullptr };
    std::mutex m_growMutex;
    // Every ring made, oldest first; only under m_growMutex after construction.
    std::vector<std::unique_ptr<Ring>> m_rings;
};
