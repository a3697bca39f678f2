// Miscellany.h - a bag of collaborators looked up by their type.

#pragma once

#include <cstddef>
#include <typeinfo>
#include <utility>
#include <vector>

// Finds the member of a given type; never owns the members.
class Miscellany {
public:
    virtual void* FindGenericMember( std::type_info const& type ) const = 0;
    virtual ~Miscellany() = default;

    template <typename T>
    T* Find() const {
        return static_cast<T*>( FindGenericMember( typeid( T ) ) );
    }
};

// Orders pairs by their first element with Compare.
template <typename Pair, typename Compare>
struct CompareFirst {
    bool operator()( Pair const& a, Pair const& b ) const { return Compare()( a.first, b.first ); }
};

struct CompareTypeInfo {
    bool operator()( std::type_info const* a, std::type_info const* b ) const { return a->before( *b ); }
};

// A semi-sorted vector of (type, member): a sorted prefix searched in logarithmic time and a short
// tail in insertion order searched newest first. One thread uses it, or it is filled before it is
// shared and only read afterwards.
class VectorMiscellany : public Miscellany {
public:
    using Entry = std::pair<std::type_info const*, void*>;

    void* FindGenericMember( std::type_info const& type ) const override;
    virtual void InsertGenericMember( std::type_info const& type, void* member );
    virtual void EraseGenericMember( std::type_info const& type );

    template <typename T>
    void Insert( T* member ) {
        InsertGenericMember( typeid( T ), member );
    }

    template <typename T>
    void Erase() {
        EraseGenericMember( typeid( T ) );
    }

    std::size_t SortedCountForTesting() const { return m_sorted; }

private:
    std::vector<Entry> m_entries;
    CompareFirst<Entry, CompareTypeInfo> m_compare;
    std::size_t m_sorted = 0;
};
