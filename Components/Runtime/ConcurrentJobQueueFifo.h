// ConcurrentJobQueueFifo.h - the lock-free first-in, first-out list of pointers under the job
// queue.

#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>

// A lock-free FIFO of pointers for any number of producers and consumers: Michael and Scott's
// linked list with counted links. Its nodes come from a pool that grows on demand in chunks and
// is freed only with the list, so a stale link still names a node; every node field that a
// racing thread may read is atomic, which keeps it free of data races in the C++ memory model.
// Links are 32-bit node indexes with 32-bit change counts, against ABA. The list never owns
// the pointed-to objects.
template <typename T>
class ConcurrentJobQueueFifo {
public:
    // Makes nodes for at least reserve queued pointers.
    explicit ConcurrentJobQueueFifo( std::uint32_t reserve ) {
        while ( Capacity() < std::uint64_t( reserve ) + 1 ) {
            std::lock_guard<std::mutex> lock( m_growMutex );
            AddChunk( false );
        }
        std::uint32_t const dummy = Allocate();
        m_head.store( Pack( dummy, 0 ) );
        m_tail.store( Pack( dummy, 0 ) );
    }

    ~ConcurrentJobQueueFifo() {
        for ( auto& chunk : m_chunks ) {
            delete[] chunk.load();
        }
    }

    ConcurrentJobQueueFifo( ConcurrentJobQueueFifo const& ) = delete;
    ConcurrentJobQueueFifo& operator=( ConcurrentJobQueueFifo const& ) = delete;

    // False when no node could be had (the pool is at its limit); throws std::bad_alloc when a
    // new chunk cannot be allocated.
    bool Push( T* value ) {
        std::uint32_t const n = Allocate();
        if ( n == NIL ) {
            return false;
        }
        Node& node = At( n );
        node.value.store( value, std::memory_order_relaxed );
        std::uint64_t const oldNext = node.next.load( std::memory_order_relaxed );
        node.next.store( Pack( NIL, Count( oldNext ) + 1 ), std::memory_order_relaxed );
        for ( ;; ) {
            std::uint64_t tail = m_tail.load( std::memory_order_acquire );
            Node& last = At( Index( tail ) );
            std::uint64_t next = last.next.load( std::memory_order_acquire );
            if ( tail != m_tail.load( std::memory_order_acquire ) ) {
                continue;
            }
            if ( Index( next ) == NIL ) {
                if ( last.next.compare_exchange_weak( next, Pack( n, Count( next ) + 1 ),
                                                      std::memory_order_acq_rel,
                                                      std::memory_order_relaxed ) ) {
                    m_tail.compare_exchange_strong( tail, Pack( n, Count( tail ) + 1 ),
                                                    std::memory_order_acq_rel,
                                                    std::memory_order_relaxed );
                    return true;
                }
            } else {
                // Helps a push that linked its node but has not moved the tail yet.
                m_tail.compare_exchange_strong( tail, Pack( Index( next ), Count( tail ) + 1 ),
                                                std::memory_order_acq_rel,
                                                std::memory_order_relaxed );
            }
        }
    }

    // The oldest pointer, or false when the list is empty.
    bool Pop( T*& value ) {
        for ( ;; ) {
            std::uint64_t head = m_head.load( std::memory_order_acquire );
            std::uint64_t tail = m_tail.load( std::memory_order_acquire );
            std::uint64_t const next = At( Index( head ) ).next.load( std::memory_order_acquire );
            if ( head != m_head.load( std::memory_order_acquire ) ) {
                continue;
            }
            if ( Index( head ) == Index( tail ) ) {
                if ( Index( next ) == NIL ) {
                    return false;
                }
                m_tail.compare_exchange_strong( tail, Pack( Index( next ), Count( tail ) + 1 ),
                                                std::memory_order_acq_rel,
                                                std::memory_order_relaxed );
                continue;
            }
            if ( Index( next ) == NIL ) {
                // Read from a node that was recycled meanwhile; the head has moved on.
                continue;
            }
            // Read before the head moves: once it has, the node may be recycled.
            T* const candidate = At( Index( next ) ).value.load( std::memory_order_acquire );
            if ( m_head.compare_exchange_weak( head, Pack( Index( next ), Count( head ) + 1 ),
                                               std::memory_order_acq_rel,
                                               std::memory_order_relaxed ) ) {
                value = candidate;
                Free( Index( head ) );
                return true;
            }
        }
    }

private:
    struct Node {
        std::atomic<std::uint64_t> next{ Pack( NIL, 0 ) };
        std::atomic<T*> value{ nullptr };
        std::atomic<std::uint32_t> freeNext{ NIL };
    };

    static constexpr std::uint32_t NIL = 0xFFFFFFFFu;
    // Chunk k holds FIRST_CHUNK << k nodes; 26 chunks reach just below NIL.
    static constexpr std::uint32_t FIRST_CHUNK = 64;
    static constexpr unsigned MAX_CHUNKS = 26;

    static constexpr std::uint64_t Pack( std::uint32_t index, std::uint32_t count ) {
        return ( std::uint64_t( count ) << 32 ) | index;
    }

    static constexpr std::uint32_t Index( std::uint64_t link ) {
        return static_cast<std::uint32_t>( link );
    }

    static constexpr std::uint32_t Count( std::uint64_t link ) {
        return static_cast<std::uint32_t>( link >> 32 );
    }

    static constexpr std::uint64_t ChunkStart( unsigned k ) {
        return std::uint64_t( FIRST_CHUNK ) * ( ( std::uint64_t( 1 ) << k ) - 1 );
    }

    std::uint64_t Capacity() const { return ChunkStart( m_chunkCount ); }

    Node& At( std::uint32_t index ) const {
        std::uint32_t const j = index / FIRST_CHUNK + 1;
        unsigned const k = static_cast<unsigned>( std::bit_width( j ) ) - 1;
        return m_chunks[k].load( std::memory_order_acquire )[index - ChunkStart( k )];
    }

    std::uint32_t TakeFree() {
        std::uint64_t top = m_free.load( std::memory_order_acquire );
        while ( Index( top ) != NIL ) {
            std::uint32_t const below =
                At( Index( top ) ).freeNext.load( std::memory_order_relaxed );
            if ( m_free.compare_exchange_weak( top, Pack( below, Count( top ) + 1 ),
                                               std::memory_order_acquire,
                                               std::memory_order_acquire ) ) {
                return Index( top );
            }
        }
        return NIL;
    }

    void Free( std::uint32_t index ) {
        Node& node = At( index );
        std::uint64_t top = m_free.load( std::memory_order_relaxed );
        do {
            node.freeNext.store( Index( top ), std::memory_order_relaxed );
        } while ( !m_free.compare_exchange_weak( top, Pack( index, Count( top ) + 1 ),
                                                 std::memory_order_release,
                                                 std::memory_order_relaxed ) );
    }

    std::uint32_t Allocate() {
        std::uint32_t const index = TakeFree();
        if ( index != NIL ) {
            return index;
        }
        std::lock_guard<std::mutex> lock( m_growMutex );
        // Another thread may have grown the pool while this one waited.
        std::uint32_t const freed = TakeFree();
        return freed != NIL ? freed : AddChunk( true );
    }

    // Under m_growMutex: adds the next chunk to the pool; with keepOne, returns its first node
    // instead of freeing it. NIL when the pool is at its limit.
    std::uint32_t AddChunk( bool keepOne ) {
        if ( m_chunkCount == MAX_CHUNKS ) {
            return NIL;
        }
        unsigned const k = m_chunkCount;
        std::uint32_t const first = static_cast<std::uint32_t>( ChunkStart( k ) );
        std::uint32_t const size = FIRST_CHUNK << k;
        m_chunks[k].store( new Node[size], std::memory_order_release );
        ++m_chunkCount;
        for ( std::uint32_t i = keepOne ? 1 : 0; i < size; ++i ) {
            Free( first + i );
        }
        return keepOne ? first : NIL;
    }

    alignas( 64 ) std::atomic<std::uint64_t> m_head{ Pack( NIL, 0 ) };
    alignas( 64 ) std::atomic<std::uint64_t> m_tail{ Pack( NIL, 0 ) };
    alignas( 64 ) std::atomic<std::uint64_t> m_free{ Pack( NIL, 0 ) };
    std::atomic<Node*> m_chunks[MAX_CHUNKS] = {};
    std::mutex m_growMutex;
    unsigned m_chunkCount = 0;
};
