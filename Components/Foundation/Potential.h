// Potential.h - an optional value.

#pragma once

#include <utility>

#include "Foundation/Assertions.h"

// A value that may be absent. An absent Potential holds a default-constructed T, orders before
// every present one and equals only other absent ones.
template <typename T>
class Potential {
public:
    Potential() : m_exists( false ), m_value() {}

    Potential( T const& value ) : m_exists( true ), m_value( value ) {}

    Potential( T&& value ) : m_exists( true ), m_value( std::move( value ) ) {}

    Potential( Potential const& ) = default;
    Potential( Potential&& ) = default;

    Potential& operator=( Potential const& other ) {
        m_exists = other.m_exists;
        m_value = other.m_exists ? other.m_value : T();
        return *this;
    }

    Potential& operator=( Potential&& other ) {
        m_exists = other.m_exists;
        m_value = other.m_exists ? std::move( other.m_value ) : T();
        return *this;
    }

    bool Exists() const { return m_exists; }

    T const& Get() const {
        bool exists = m_exists;
        KORVEL_ASSERT( exists );
        return m_value;
    }

    T& Get() {
        bool exists = m_exists;
        KORVEL_ASSERT( exists );
        return m_value;
    }

    void Clear() { *this = Potential(); }

    friend bool operator==( Potential const& a, Potential const& b ) {
        if ( a.m_exists != b.m_exists ) {
            return false;
        }
        return !a.m_exists || a.m_value == b.m_value;
    }

    friend bool operator!=( Potential const& a, Potential const& b ) { return !( a == b ); }

    friend bool operator<( Potential const& a, Potential const& b ) {
        if ( !a.m_exists || !b.m_exists ) {
            return !a.m_exists && b.m_exists;
        }
        return a.m_value < b.m_value;
    }

private:
    bool m_exists;
    T m_value;
};
