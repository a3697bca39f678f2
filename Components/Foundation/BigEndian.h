// BigEndian.h - the generic big-endian integer field codec with a bit count.

#pragma once

#include <cstdint>
#include <type_traits>

#include "Foundation/Assertions.h"
#include "Foundation/FieldCodecs.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/Range.h"

// An integer field of NumberOfBits() bits, written in ceil(bits / 8) octets, most significant
// first. Bit counts up to 64 are supported.
class BigEndian {
public:
    explicit constexpr BigEndian( unsigned bits ) : m_bits( bits ) {}

    constexpr unsigned NumberOfBits() const { return m_bits; }

    constexpr unsigned NumberOfOctets() const { return ( m_bits + 7 ) / 8; }

private:
    unsigned m_bits;
};

// Any integer type but bool. Writing a value that needs more bits than the protocol carries, or
// reading one into a narrower type, fails a check; so does a field without room or input.
template <typename T>

requires( std::is_integral_v<T> && !std::is_same_v<T, bool> ) struct FieldOperator<BigEndian, T> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            BigEndian const& protocol,
                                            T const& value ) {
        constexpr unsigned bitsInType = sizeof( T ) * 8;
        std::uint64_t const data = static_cast<std::make_unsigned_t<T>>( value );
        KORVEL_ASSERT( bitsInType <= protocol.NumberOfBits() ||
                       data >> protocol.NumberOfBits() == 0 );
        unsigned const octetsLeft = protocol.NumberOfOctets();
        KORVEL_ASSERT( Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft );
        std::uint8_t* out = buffer.Split();
        for ( unsigned i = 0; i < octetsLeft; ++i ) {
            unsigned const shift = 8 * ( octetsLeft - 1 - i );
            out[i] = shift >= 64 ? 0 : std::uint8_t( data >> shift );
        }
        return buffer.Advance( octetsLeft );
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 BigEndian const& protocol,
                                                 T& value ) {
        constexpr unsigned bitsInType = sizeof( T ) * 8;
        unsigned const octetsLeft = protocol.NumberOfOctets();
        KORVEL_ASSERT( Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft );
        std::uint8_t const* in = buffer.Split();
        std::uint64_t read = 0;
        for ( unsigned i = 0; i < octetsLeft; ++i ) {
            read = ( read << 8 ) | in[i];
        }
        KORVEL_ASSERT( bitsInType <= protocol.NumberOfBits() ||
                       read >> protocol.NumberOfBits() == 0 );
        value = static_cast<T>( static_cast<std::make_unsigned_t<T>>( read ) );
        return buffer.Advance( octetsLeft );
    }
};
