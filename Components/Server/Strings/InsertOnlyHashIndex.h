// InsertOnlyHashIndex.h - a 32-bit-keyed index that readers search without any lock or atomic
// read-modify-write, for lookups on the path of every incoming message.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Keys map to non-null pointers; entries are only ever added. Find runs on any thread at any
// time; Insert and Clear must be serialised by the owner (one writer at a time). A reader sees an
// entry once Insert has returned, or a little earlier. Open addressing at most half full; when it
// grows, the old tables stay allocated (readers may still be in them) until Clear or destruction,
// so all tables together take at most twice the current one.
template <typename T>
class InsertOnlyHashIndex {
public:
    InsertOnlyHashIndex() { Publish( 16 ); }

    InsertOnlyHashIndex( InsertOnlyHashIndex const& ) = delete;
    InsertOnlyHashIndex& operator=( InsertOnlyHashIndex const& ) = delete;

    T* Find( std::uint32_t key ) const {
        Table const* table = m_current.load( std::memory_order_acquire );
        for ( std::size_t i = Spread( key ) & table->mask;; i = ( i + 1 ) & table->mask ) {
            std::uint64_t const found = table->slots[i].key.load( std::memory_order_acquire );
            if ( found == key ) {
                return table->slots[i].value.load( std::memory_order_relaxed );
            }
            if ( found == Empty ) {
                return nullptr;
            }
        }
    }

    // Adds the key, or repoints it.
    void Insert( std::uint32_t key, T* value ) {
        switch ( Put( *m_tables.back(), key, value ) ) {
        case Outcome::Repointed:
            return;
        case Outcome::Added:
            ++m_count;
            return;
        case Outcome::Full:
            Put( *Grow(), key, value );
            ++m_count;
            return;
        }
    }

    std::size_t Size() const { return m_count; }

    // Forgets every entry. Only for an owner that knows no reader is searching.
    void Clear() {
        m_tables.clear();
        m_count = 0;
        Publish( 16 );
    }

private:
    static constexpr std::uint64_t Empty = std::uint64_t( 1 ) << 32;

    struct Slot {
        std::atomic<std::uint64_t> key{ Empty };
        std::atomic<T*> value{ nullptr };
    };

    struct Table {
        explicit Table( std::size_t size ) : mask( size - 1 ), slots( new Slot[size] ) {}

        std::size_t const mask;
        std::unique_ptr<Slot[]> slots;
    };

    // Hashes of texts are well mixed already; what hashes of small test values are not.
    static std::size_t Spread( std::uint32_t key ) {
        return static_cast<std::size_t>( ( std::uint64_t( key ) * 0x9E3779B97F4A7C15ull ) >> 32 );
    }

    enum class Outcome { Repointed, Added, Full };

    // Repoints a present key, or writes it into the first free slot while the table stays at
    // most half full.
    Outcome Put( Table& table, std::uint32_t key, T* value ) {
        for ( std::size_t i = Spread( key ) & table.mask;; i = ( i + 1 ) & table.mask ) {
            std::uint64_t const found = table.slots[i].key.load( std::memory_order_relaxed );
            if ( found == key ) {
                table.slots[i].value.store( value, std::memory_order_release );
                return Outcome::Repointed;
            }
            if ( found == Empty ) {
                if ( ( m_count + 1 ) * 2 > table.mask + 1 ) {
                    return Outcome::Full;
                }
                table.slots[i].value.store( value, std::memory_order_relaxed );
                table.slots[i].key.store( key, std::memory_order_release );
                return Outcome::Added;
            }
        }
    }

    Table* Grow() {
        Table const& old = *m_tables.back();
        Table* table = Publish( ( old.mask + 1 ) * 2, false );
        for ( std::size_t i = 0; i <= old.mask; ++i ) {
            std::uint64_t const key = old.slots[i].key.load( std::memory_order_relaxed );
            if ( key != Empty ) {
                Place( *table, static_cast<std::uint32_t>( key ),
                       old.slots[i].value.load( std::memory_order_relaxed ) );
            }
        }
        m_current.store( table, std::memory_order_release );
        return table;
    }

    static void Place( Table& table, std::uint32_t key, T* value ) {
        std::size_t i = Spread( key ) & table.mask;
        while ( table.slots[i].key.load( std::memory_order_relaxed ) != Empty ) {
            i = ( i + 1 ) & table.mask;
        }
        table.slots[i].value.store( value, std::memory_order_relaxed );
        table.slots[i].key.store( key, std::memory_order_relaxed );
    }

    Table* Publish( std::size_t size, bool current = true ) {
        m_tables.push_back( std::make_unique<Table>( size ) );
        if ( current ) {
            m_current.store( m_tables.back().get(), std::memory_order_release );
        }
        return m_tables.back().get();
    }

    std::atomic<Table*> m_current{ nullptr };
    std::vector<std::unique_ptr<Table>> m_tables;
    std::size_t m_count = 0;
};
