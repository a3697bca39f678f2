// FieldCodecs.cpp - the fixed-size general formats: fixed point, IEEE 754 doubles and IPv6.

#include "Foundation/FieldCodecs.h"

#include <bit>
#include <cmath>
#include <limits>

#include "Foundation/NumericConversion.h"

namespace {

constexpr double TWO_TO_32 = 4294967296.0;

// One fixed-size big-endian field; the room check comes before any octet is touched.
template <unsigned octets>
SplitRange<std::uint8_t*> WriteBigEndian( SplitRange<std::uint8_t*> buffer, std::uint64_t value ) {
    unsigned octetsLeft = octets;
    KORVEL_ASSERT( Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft );
    std::uint8_t* out = buffer.Split();
    for ( unsigned i = 0; i < octets; ++i ) {
        out[i] = std::uint8_t( value >> ( 8 * ( octets - 1 - i ) ) );
    }
    return buffer.Advance( octets );
}

template <unsigned octets>
SplitRange<std::uint8_t const*> ReadBigEndian( SplitRange<std::uint8_t const*> buffer,
                                               std::uint64_t& value ) {
    unsigned octetsLeft = octets;
    KORVEL_ASSERT( Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft );
    std::uint8_t const* in = buffer.Split();
    std::uint64_t result = 0;
    for ( unsigned i = 0; i < octets; ++i ) {
        result = ( result << 8 ) | in[i];
    }
    value = result;
    return buffer.Advance( octets );
}

}  // namespace

std::uint64_t DoubleToIEC559Bits( double value ) {
    constexpr std::uint64_t SIGN = std::uint64_t( 1 ) << 63;
    if ( std::isnan( value ) ) {
        return 0x7FF0000000000001ull;
    }
    // Where doubles are this format, every value but NaN is its own bit pattern: what the
    // portable conversion below works out, without its frexp and ldexp (every message time
    // passes here).
    if constexpr ( std::numeric_limits<double>::is_iec559 && sizeof( double ) == sizeof( std::uint64_t ) ) {
        return std::bit_cast<std::uint64_t>( value );
    }
    std::uint64_t sign = std::signbit( value ) ? SIGN : 0;
    if ( value == 0 ) {
        return sign;
    }
    if ( std::isinf( value ) ) {
        return sign | ( std::uint64_t( 2047 ) << 52 );
    }
    int exponent = 0;
    double mantissa = std::frexp( std::fabs( value ), &exponent );  // in [0.5, 1)
    int biased = exponent - 1 + 1023;
    if ( biased <= 0 ) {
        // Subnormal: the value is a whole multiple of 2^-1074, so the scaling is exact.
        return sign | static_cast<std::uint64_t>( std::ldexp( std::fabs( value ), 1074 ) );
    }
    auto fraction = static_cast<std::uint64_t>( std::ldexp( mantissa * 2 - 1, 52 ) );
    return sign | ( std::uint64_t( biased ) << 52 ) | fraction;
}

double IEC559BitsToDouble( std::uint64_t bits ) {
    bool negative = ( bits >> 63 ) != 0;
    int exponent = int( ( bits >> 52 ) & 2047 );
    std::uint64_t mantissa = bits & ( ( std::uint64_t( 1 ) << 52 ) - 1 );
    double magnitude;
    if ( exponent == 2047 ) {
        if ( mantissa != 0 ) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        magnitude = std::numeric_limits<double>::infinity();
    } else if ( exponent == 0 ) {
        magnitude = std::ldexp( double( mantissa ), -1074 );
    } else {
        magnitude =
            std::ldexp( double( mantissa | ( std::uint64_t( 1 ) << 52 ) ), exponent - 1075 );
    }
    return negative ? -magnitude : magnitude;
}

SplitRange<std::uint8_t*> FieldOperator<UnitScaledFixedPoint, double>::Write(
    SplitRange<std::uint8_t*> buffer, UnitScaledFixedPoint const&, double const& value ) {
    std::uint32_t f;
    if ( value < 0 ) {
        f = 0;
    } else if ( value > 1 ) {
        f = 0xFFFFFFFFu;
    } else {
        // 1.0 saturates to the largest fraction; a NaN throws here.
        f = Nearby<unsigned>( std::floor( value * TWO_TO_32 ) );
    }
    return WriteBigEndian<4>( buffer, f );
}

SplitRange<std::uint8_t const*> FieldOperator<UnitScaledFixedPoint, double>::Read(
    SplitRange<std::uint8_t const*> buffer, UnitScaledFixedPoint const&, double& value ) {
    std::uint64_t f;
    buffer = ReadBigEndian<4>( buffer, f );
    // The middle of the interval that f stands for.
    value = ( double( f ) + 0.5 ) / TWO_TO_32;
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<FixedPoint, double>::Write(
    SplitRange<std::uint8_t*> buffer, FixedPoint const&, double const& value ) {
    double integerPart = std::floor( value );
    // Saturates to [0, 4294967295]; a NaN throws before anything is written.
    unsigned whole = Nearby<unsigned>( integerPart );
    buffer = WriteBigEndian<4>( buffer, whole );
    return FieldOperator<UnitScaledFixedPoint, double>::Write( buffer, UnitScaledFixedPoint(),
                                                               value - integerPart );
}

SplitRange<std::uint8_t const*> FieldOperator<FixedPoint, double>::Read(
    SplitRange<std::uint8_t const*> buffer, FixedPoint const&, double& value ) {
    std::uint64_t whole;
    double fraction;
    buffer = ReadBigEndian<4>( buffer, whole );
    buffer = FieldOperator<UnitScaledFixedPoint, double>::Read( buffer, UnitScaledFixedPoint(),
                                                                fraction );
    value = double( whole ) + fraction;
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<IEC559DoubleFormat, double>::Write(
    SplitRange<std::uint8_t*> buffer, IEC559DoubleFormat const&, double const& value ) {
    return WriteBigEndian<8>( buffer, DoubleToIEC559Bits( value ) );
}

SplitRange<std::uint8_t const*> FieldOperator<IEC559DoubleFormat, double>::Read(
    SplitRange<std::uint8_t const*> buffer, IEC559DoubleFormat const&, double& value ) {
    std::uint64_t bits;
    buffer = ReadBigEndian<8>( buffer, bits );
    value = IEC559BitsToDouble( bits );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<IP6Format, IP6Address>::Write(
    SplitRange<std::uint8_t*> buffer, IP6Format const&, IP6Address const& value ) {
    for ( unsigned i = 0; i < 8; ++i ) {
        buffer = WriteBigEndian<2>( buffer, value.Group( i ) );
    }
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<IP6Format, IP6Address>::Read(
    SplitRange<std::uint8_t const*> buffer, IP6Format const&, IP6Address& value ) {
    std::uint64_t g[8];
    for ( auto& group : g ) {
        buffer = ReadBigEndian<2>( buffer, group );
    }
    value = IP6Address( std::uint16_t( g[0] ), std::uint16_t( g[1] ), std::uint16_t( g[2] ),
                        std::uint16_t( g[3] ), std::uint16_t( g[4] ), std::uint16_t( g[5] ),
                        std::uint16_t( g[6] ), std::uint16_t( g[7] ) );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<IP6Format, IP6PortAddress>::Write(
    SplitRange<std::uint8_t*> buffer, IP6Format const& format, IP6PortAddress const& value ) {
    buffer = FieldOperator<IP6Format, IP6Address>::Write( buffer, format, value.Address() );
    return WriteBigEndian<2>( buffer, value.Port() );
}

SplitRange<std::uint8_t const*> FieldOperator<IP6Format, IP6PortAddress>::Read(
    SplitRange<std::uint8_t const*> buffer, IP6Format const& format, IP6PortAddress& value ) {
    IP6Address address;
    std::uint64_t port;
    buffer = FieldOperator<IP6Format, IP6Address>::Read( buffer, format, address );
    buffer = ReadBigEndian<2>( buffer, port );
    value = IP6PortAddress( address, std::uint16_t( port ) );
    return buffer;
}
