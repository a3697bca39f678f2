// AtomicExchangeable.h - a value read, stored, exchanged, incremented and decremented
// atomically.

#pragma once

#include <atomic>
#include <ostream>

namespace AtomicExchangeablePrivate {

// Every operation is sequentially consistent. Copies take the value, not the atomicity.
template <typename T>
class AtomicExchangeable {
public:
    AtomicExchangeable() : m_value( T() ) {}

    AtomicExchangeable( T value ) : m_value( value ) {}

    AtomicExchangeable( AtomicExchangeable const& other ) : m_value( other.Get() ) {}

    AtomicExchangeable& operator=( AtomicExchangeable const& other ) {
        m_value.store( other.Get() );
        return *this;
    }

    AtomicExchangeable& operator=( T value ) {
        m_value.store( value );
        return *this;
    }

    T Get() const { return m_value.load(); }

    operator T() const { return Get(); }

    // Stores the value and answers the previous one.
    T Exchange( T value ) { return m_value.exchange( value ); }

    // Each answers the previous value.
    T Increment() { return m_value.fetch_add( 1 ); }

    T Decrement() { return m_value.fetch_sub( 1 ); }

    T Add( T value ) { return m_value.fetch_add( value ); }

    friend std::ostream& operator<<( std::ostream& stream, AtomicExchangeable const& value ) {
        return stream << value.Get();
    }

private:
    std::atomic<T> m_value;
};

}  // namespace AtomicExchangeablePrivate

using AtomicExchangeablePrivate::AtomicExchangeable;
