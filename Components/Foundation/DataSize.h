// DataSize.h - a count of octets whose arithmetic refuses to wrap.

#pragma once

#include <cstdint>

#include "Foundation/Exceptions.h"

// An arithmetic result outside 0 .. 2^64 - 1, or a division by zero.
class DataSizeOutOfRange : public BasicException {};

// An unsigned 64-bit count of octets. Every operation that would wrap throws DataSizeOutOfRange
// instead; a compound assignment changes the object only when it succeeds.
class DataSize {
public:
    constexpr DataSize() : m_count( 0 ) {}

    constexpr explicit DataSize( std::uint64_t count ) : m_count( count ) {}

    constexpr std::uint64_t Count() const { return m_count; }

    DataSize& operator+=( DataSize other ) { return *this = *this + other; }

    DataSize& operator-=( DataSize other ) { return *this = *this - other; }

    DataSize& operator*=( std::uint64_t factor ) { return *this = *this * factor; }

    DataSize& operator/=( std::uint64_t divisor ) { return *this = *this / divisor; }

    DataSize& operator%=( DataSize divisor ) {
        if ( divisor.m_count == 0 ) {
            throw DataSizeOutOfRange();
        }
        m_count %= divisor.m_count;
        return *this;
    }

    friend DataSize operator+( DataSize a, DataSize b ) {
        if ( b.m_count > UINT64_MAX - a.m_count ) {
            throw DataSizeOutOfRange();
        }
        return DataSize( a.m_count + b.m_count );
    }

    friend DataSize operator-( DataSize a, DataSize b ) {
        if ( b.m_count > a.m_count ) {
            throw DataSizeOutOfRange();
        }
        return DataSize( a.m_count - b.m_count );
    }

    friend DataSize operator*( DataSize a, std::uint64_t n ) {
        std::uint64_t const product = a.m_count * n;
        if ( n != 0 && product / n != a.m_count ) {
            throw DataSizeOutOfRange();
        }
        return DataSize( product );
    }

    friend DataSize operator*( std::uint64_t n, DataSize a ) { return a * n; }

    // Nothing divides a size by zero on purpose; it throws rather than crash.
    friend DataSize operator/( DataSize a, std::uint64_t n ) {
        if ( n == 0 ) {
            throw DataSizeOutOfRange();
        }
        return DataSize( a.m_count / n );
    }

    friend constexpr bool operator==( DataSize, DataSize ) = default;
    friend constexpr auto operator<=>( DataSize, DataSize ) = default;

private:
    std::uint64_t m_count;
};
