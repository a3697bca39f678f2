// CopyHolder.h - an owned value whose copies are deep copies made by a copier.

#pragma once

#include <utility>

#include "Foundation/Owned.h"

// Holds an Owned<T> where a view must outlive its source; copying the holder asks the copier
// (Owned<T> operator()( T const& ) const) for a new copy, so no two holders share a value.
template <typename T, typename Copier>
class CopyHolder {
public:
    CopyHolder() = default;

    explicit CopyHolder( T const& value ) : m_owned( Copier()( value ) ) {}

    explicit CopyHolder( Owned<T>&& owned ) : m_owned( std::move( owned ) ) {}

    CopyHolder( CopyHolder const& other ) : m_owned( Copier()( other.Get() ) ) {}

    CopyHolder( CopyHolder&& other ) noexcept = default;

    CopyHolder& operator=( CopyHolder const& other ) {
        if ( this != &other ) {
            m_owned = Copier()( other.Get() );
        }
        return *this;
    }

    CopyHolder& operator=( CopyHolder&& other ) noexcept = default;

    T const& Get() const { return m_owned.Get(); }

private:
    Owned<T> m_owned;
};
