// FieldCodecs.h - the binary field-codec contract and the general-purpose formats: compressed
// integers, fixed point, IEEE 754 doubles and IPv6 addresses.

#pragma once

#include <cstdint>
#include <type_traits>

#include "Foundation/Exceptions.h"
#include "Foundation/IP6Address.h"
#include "Foundation/IP6Format.h"
#include "Foundation/Range.h"

// The codec of one value type under one format. Each specialisation has
//   static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*>, Format const&, T const& );
//   static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*>, Format const&, T&
//   );
// which work at the split and return the range advanced past the field (big-endian throughout).
template <typename Format, typename T>
struct FieldOperator;

// A format and a value, by reference, for the chaining operators: `out << Field( f, v )`
// writes with FieldOperator<Format, T>, `in >> Field( f, v )` reads into v.
template <typename Format, typename T>
class Field {
public:
    Field( Format const& format, T& value ) : m_format( format ), m_value( value ) {}

    Format const& GetFormat() const { return m_format; }

    T& Value() const { return m_value; }

private:
    Format const& m_format;
    T& m_value;
};

template <typename Format, typename T>
SplitRange<std::uint8_t*> operator<<( SplitRange<std::uint8_t*> buffer,
                                      Field<Format, T> const& field ) {
    return FieldOperator<Format, std::remove_const_t<T>>::Write( buffer, field.GetFormat(),
                                                                 field.Value() );
}

template <typename Format, typename T>
SplitRange<std::uint8_t const*> operator>>( SplitRange<std::uint8_t const*> buffer,
                                            Field<Format, T> const& field ) {
    static_assert( !std::is_const_v<T>, "a field to read into must be writable" );
    return FieldOperator<Format, T>::Read( buffer, field.GetFormat(), field.Value() );
}

// Unsigned integers in 1 to 10 octets of base-128 digits, most significant first, bit 7 set on
// every octet but the last.
struct CompressedIntegerProtocol {
    // More continuation octets than a 64-bit value can hold.
    class InputTooLarge : public BasicException {};

    // Writes nothing and throws OutputRangeTooSmall when the value does not fit.
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            std::uint64_t value ) {
        unsigned octets = 1;
        for ( std::uint64_t rest = value >> 7; rest != 0; rest >>= 7 ) {
            ++octets;
        }
        std::uint8_t* out = buffer.Split();
        if ( std::size_t( buffer.End() - out ) < octets ) {
            throw OutputRangeTooSmall();
        }
        for ( unsigned shift = 7 * ( octets - 1 ); shift != 0; shift -= 7 ) {
            *out++ = std::uint8_t( 0x80 | ( value >> shift ) );
        }
        *out++ = std::uint8_t( value & 0x7F );
        return SplitRange<std::uint8_t*>( buffer.Begin(), out, buffer.End() );
    }

    // Never looks past the aft part: input that ends inside a value throws InputRangeTooSmall
    // and leaves value unchanged.
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 std::uint64_t& value ) {
        std::uint8_t const* in = buffer.Split();
        std::uint8_t const* end = buffer.End();
        if ( in == end ) {
            throw InputRangeTooSmall();
        }
        std::uint8_t octet = *in++;
        std::uint64_t result = octet & 0x7F;
        // A first digit of 0 or 1 leaves room for nine more digits in 64 bits, any other for eight.
        unsigned further = ( octet & 0x7E ) == 0 ? 9 : 8;
        while ( octet & 0x80 ) {
            if ( further == 0 ) {
                throw InputTooLarge();
            }
            if ( in == end ) {
                throw InputRangeTooSmall();
            }
            octet = *in++;
            --further;
            result = ( result << 7 ) | ( octet & 0x7F );
        }
        value = result;
        return buffer.Advance( std::size_t( in - buffer.Split() ) );
    }
};

template <>
struct FieldOperator<CompressedIntegerProtocol, std::uint64_t> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            CompressedIntegerProtocol const&,
                                            std::uint64_t const& value ) {
        return CompressedIntegerProtocol::Write( buffer, value );
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 CompressedIntegerProtocol const&,
                                                 std::uint64_t& value ) {
        return CompressedIntegerProtocol::Read( buffer, value );
    }
};

// A double in [0, 1] as an unsigned 32-bit fraction f standing for (f + 0.5) / 2^32.
struct UnitScaledFixedPoint {};

// A double >= 0 as an unsigned 32-bit integer part, then its fraction as UnitScaledFixedPoint.
struct FixedPoint {};

// A double as its IEEE 754 binary64 bit pattern.
struct IEC559DoubleFormat {};

// The binary64 pattern, computed without relying on the host's representation. Every NaN gives
// 0x7FF0000000000001.
std::uint64_t DoubleToIEC559Bits( double value );

// Any NaN pattern gives a quiet NaN; every other pattern gives its exact value.
double IEC559BitsToDouble( std::uint64_t bits );

template <>
struct FieldOperator<UnitScaledFixedPoint, double> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            UnitScaledFixedPoint const&,
                                            double const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 UnitScaledFixedPoint const&,
                                                 double& value );
};

template <>
struct FieldOperator<FixedPoint, double> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            FixedPoint const&,
                                            double const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 FixedPoint const&,
                                                 double& value );
};

template <>
struct FieldOperator<IEC559DoubleFormat, double> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            IEC559DoubleFormat const&,
                                            double const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 IEC559DoubleFormat const&,
                                                 double& value );
};

// The eight groups as 16-bit network-order fields, each checked for room on its own.
template <>
struct FieldOperator<IP6Format, IP6Address> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            IP6Format const&,
                                            IP6Address const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 IP6Format const&,
                                                 IP6Address& value );
};

// The address as above, then the port as a 16-bit network-order field.
template <>
struct FieldOperator<IP6Format, IP6PortAddress> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            IP6Format const&,
                                            IP6PortAddress const& value );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 IP6Format const&,
                                                 IP6PortAddress& value );
};
