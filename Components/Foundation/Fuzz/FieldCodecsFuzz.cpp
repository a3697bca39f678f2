// FieldCodecsFuzz.cpp - a run of binary fields of chosen formats read from any bytes; each value
// read is written and read back unchanged.

#include <cmath>
#include <vector>

#include "Foundation/FieldCodecs.h"
#include "FuzzReplay/FuzzCheck.h"

namespace {

using In = SplitRange<std::uint8_t const*>;

bool SameValue( double a, double b ) {
    return ( std::isnan( a ) && std::isnan( b ) ) || a == b;
}

// Fixed point holds 64 bits and a double 53: a read value with a large integer part is rounded,
// and writing it again floors its fraction anew. Values of 2^32 - 1 and more saturate.
bool SameFixedPoint( double a, double b ) {
    return a >= 4294967295.0 || std::fabs( a - b ) <= 0x1p-31 + std::fabs( a ) * 0x1p-51;
}

bool SameValue( std::uint64_t a, std::uint64_t b ) {
    return a == b;
}

bool SameValue( IP6Address const& a, IP6Address const& b ) {
    return a == b;
}

bool SameValue( IP6PortAddress const& a, IP6PortAddress const& b ) {
    return a == b;
}

// Writes the value into a buffer of its largest size and reads it back.
template <typename Format, typename T>
bool SameField( Format const&, T const& a, T const& b ) {
    return SameValue( a, b );
}

bool SameField( FixedPoint const&, double const& a, double const& b ) {
    return SameFixedPoint( a, b );
}

template <typename Format, typename T>
void CheckRoundTrip( Format const& format, T const& value ) {
    std::uint8_t buffer[18];
    SplitRange<std::uint8_t*> out( buffer, buffer, buffer + sizeof buffer );
    if ( !Accepts( [&] { out = out << Field( format, value ); } ) ) {
        return;  // a value the format cannot hold, such as a NaN in fixed point
    }
    T read{};
    In in( ConstOctetRange( buffer, out.Split() ) );
    in = in >> Field( format, read );
    FUZZ_CHECK( in.Aft().empty() );
    FUZZ_CHECK( SameField( format, value, read ) );
}

// Reads one fixed-size field when the input has room for it, as its callers check first.
template <typename Format, typename T>
bool ReadFixed( In& in, Format const& format, size_t size ) {
    if ( in.Aft().size() < size ) {
        return false;
    }
    T value{};
    In const before = in;
    in = in >> Field( format, value );
    FUZZ_CHECK( in.Split() == before.Split() + size );
    CheckRoundTrip( format, value );
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    // Each field's format is the byte before it.
    In in( ConstOctetRange( data, data + size ) );
    while ( !in.Aft().empty() ) {
        unsigned choice = *in.Split() % 6;
        in = in.Advanced( 1 );
        bool read = true;
        switch ( choice ) {
        case 0: {
            std::uint64_t value = 42;
            In const before = in;
            bool accepted =
                Accepts( [&] { in = in >> Field( CompressedIntegerProtocol(), value ); } );
            if ( !accepted ) {
                FUZZ_CHECK( value == 42 );
                read = false;
                break;
            }
            FUZZ_CHECK( in.Split() > before.Split() && in.Split() <= before.Split() + 10 );
            CheckRoundTrip( CompressedIntegerProtocol(), value );
            break;
        }
        case 1:
            read = ReadFixed<UnitScaledFixedPoint, double>( in, UnitScaledFixedPoint(), 4 );
            break;
        case 2:
            read = ReadFixed<FixedPoint, double>( in, FixedPoint(), 8 );
            break;
        case 3:
            read = ReadFixed<IEC559DoubleFormat, double>( in, IEC559DoubleFormat(), 8 );
            break;
        case 4:
            read = ReadFixed<IP6Format, IP6Address>( in, IP6Format(), 16 );
            break;
        default:
            read = ReadFixed<IP6Format, IP6PortAddress>( in, IP6Format(), 18 );
            break;
        }
        if ( !read ) {
            break;
        }
    }
    return 0;
}
