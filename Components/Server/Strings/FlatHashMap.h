// FlatHashMap.h - an open-addressing map from 32-bit keys to non-null pointers, its entries in one
// array, so a lookup touches one slot line and a copy is one block copy.

#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "Foundation/Assertions.h"

// Maps every 32-bit key, 0 included, to a non-null T*; a null value marks a free slot. Linear
// probing in a power-of-two table kept at most 70% full; erasing shifts the rest of the probe
// chain back, so no tombstones build up. Not thread-safe: one writer, or readers only. Inserting
// may move every entry; erasing may move entries after the erased one; both end iterations.
template <typename T>
class FlatHashMap {
public:
    struct Slot {
        std::uint32_t key = 0;
        T* value = nullptr;
    };

    // Visits the occupied slots in table order.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Slot;
        using difference_type = std::ptrdiff_t;
        using pointer = Slot const*;
        using reference = Slot const&;

        const_iterator() = default;

        reference operator*() const { return *m_slot; }

        pointer operator->() const { return m_slot; }

        const_iterator& operator++() {
            ++m_slot;
            SkipFree();
            return *this;
        }

        const_iterator operator++( int ) {
            const_iterator const before = *this;
            ++*this;
            return before;
        }

        bool operator==( const_iterator const& other ) const { return m_slot == other.m_slot; }

    private:
        friend class FlatHashMap;

        const_iterator( Slot const* slot, Slot const* end ) : m_slot( slot ), m_end( end ) {
            SkipFree();
        }

        void SkipFree() {
            while ( m_slot != m_end && m_slot->value == nullptr ) {
                ++m_slot;
            }
        }

        Slot const* m_slot = nullptr;
        Slot const* m_end = nullptr;
    };

    FlatHashMap() = default;

    // The value, or null when the key is absent.
    T* Find( std::uint32_t key ) const {
        if ( m_size == 0 ) {
            return nullptr;
        }
        for ( std::size_t i = Home( key );; i = ( i + 1 ) & m_mask ) {
            Slot const& slot = m_slots[i];
            if ( slot.value == nullptr ) {
                return nullptr;
            }
            if ( slot.key == key ) {
                return slot.value;
            }
        }
    }

    // Adds the key or re-points it; the value it had, or null when it is new.
    T* InsertOrAssign( std::uint32_t key, T* value ) {
        KORVEL_ASSERT( value != nullptr );
        if ( ( m_size + 1 ) * 10 > m_slots.size() * 7 ) {
            Rehash( m_slots.empty() ? MinCapacity : m_slots.size() * 2 );
        }
        std::size_t i = Home( key );
        while ( m_slots[i].value != nullptr ) {
            if ( m_slots[i].key == key ) {
                return std::exchange( m_slots[i].value, value );
            }
            i = ( i + 1 ) & m_mask;
        }
        m_slots[i].key = key;
        m_slots[i].value = value;
        ++m_size;
        return nullptr;
    }

    // Removes the key; the value it had, or null when it was absent.
    T* Erase( std::uint32_t key ) {
        if ( m_size == 0 ) {
            return nullptr;
        }
        std::size_t gap = Home( key );
        while ( m_slots[gap].key != key ) {
            if ( m_slots[gap].value == nullptr ) {
                return nullptr;
            }
            gap = ( gap + 1 ) & m_mask;
        }
        if ( m_slots[gap].value == nullptr ) {
            return nullptr;
        }
        T* const erased = m_slots[gap].value;
        // Each later entry of the chain whose home lies at or before the gap moves into it, so
        // that every entry stays reachable from its home without passing a free slot.
        for ( std::size_t next = ( gap + 1 ) & m_mask; m_slots[next].value != nullptr;
              next = ( next + 1 ) & m_mask ) {
            std::size_t const home = Home( m_slots[next].key );
            if ( ( ( next - home ) & m_mask ) >= ( ( next - gap ) & m_mask ) ) {
                m_slots[gap] = m_slots[next];
                gap = next;
            }
        }
        m_slots[gap] = Slot();
        --m_size;
        return erased;
    }

    std::size_t Size() const { return m_size; }

    bool Empty() const { return m_size == 0; }

    // Slots in the table, a power of two (0 before the first insert).
    std::size_t Capacity() const { return m_slots.size(); }

    // Frees the table.
    void Clear() {
        m_slots = std::vector<Slot>();
        m_mask = 0;
        m_shift = 63;
        m_size = 0;
    }

    void Swap( FlatHashMap& other ) noexcept {
        m_slots.swap( other.m_slots );
        std::swap( m_mask, other.m_mask );
        std::swap( m_shift, other.m_shift );
        std::swap( m_size, other.m_size );
    }

    // Makes room for count entries without further growth.
    void Reserve( std::size_t count ) {
        std::size_t capacity = MinCapacity;
        while ( count * 10 > capacity * 7 ) {
            capacity *= 2;
        }
        if ( capacity > m_slots.size() ) {
            Rehash( capacity );
        }
    }

    const_iterator begin() const {
        return const_iterator( m_slots.data(), m_slots.data() + m_slots.size() );
    }

    const_iterator end() const {
        return const_iterator( m_slots.data() + m_slots.size(), m_slots.data() + m_slots.size() );
    }

    // The slot where the key's probe starts, for tests that build chains.
    std::size_t HomeForTesting( std::uint32_t key ) const { return Home( key ); }

private:
    static constexpr std::size_t MinCapacity = 8;

    // The key's first slot. Fibonacci hashing takes the top bits of the product, so keys that
    // differ only in high bits (small test values, sequential ids) still spread.
    std::size_t Home( std::uint32_t key ) const {
        return static_cast<std::size_t>( ( std::uint64_t( key ) * 0x9E3779B97F4A7C15ull ) >>
                                         m_shift ) &
               m_mask;
    }

    void Rehash( std::size_t capacity ) {
        std::vector<Slot> old( capacity );
        old.swap( m_slots );
        m_mask = capacity - 1;
        m_shift = 64;
        for ( std::size_t bits = capacity; bits > 1; bits /= 2 ) {
            --m_shift;
        }
        for ( Slot const& slot : old ) {
            if ( slot.value != nullptr ) {
                std::size_t i = Home( slot.key );
                while ( m_slots[i].value != nullptr ) {
                    i = ( i + 1 ) & m_mask;
                }
                m_slots[i] = slot;
            }
        }
    }

    std::vector<Slot> m_slots;
    std::size_t m_mask = 0;
    // 64 minus the bits of the capacity; unused while the table is empty.
    unsigned m_shift = 63;
    std::size_t m_size = 0;
};
