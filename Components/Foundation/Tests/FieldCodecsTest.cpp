// FieldCodecsTest.cpp - byte forms of the general binary field formats and their bounds.

#include "Foundation/FieldCodecs.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using NaNLost = ConversionLostNaN<unsigned int, double>;

char const* const ROOM_CHECK = "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft";

// Writes one field into a roomy buffer and gives the octets written.
template <typename Format, typename T>
Bytes Written( Format const& format, T const& value ) {
    Bytes buffer( 32, 0xEE );
    SplitRange<std::uint8_t*> out =
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() )
        << Field( format, value );
    EXPECT_EQ( buffer.data(), out.Begin() );
    EXPECT_EQ( buffer.data() + buffer.size(), out.End() );
    return Bytes( out.Fore().begin(), out.Fore().end() );
}

// Reads one field, which must take the whole input.
template <typename Format, typename T>
T ReadBack( Format const& format, Bytes const& bytes ) {
    T value{};
    SplitRange<std::uint8_t const*> in =
        ConstOctetRange( bytes.data(), bytes.data() + bytes.size() ) >> Field( format, value );
    EXPECT_TRUE( in.Aft().empty() );
    return value;
}

TEST( CompressedIntegerTest, WritesBase128MostSignificantFirst ) {
    struct {
        std::uint64_t value;
        Bytes bytes;
    } const cases[] = {
        { 0, { 0x00 } },
        { 127, { 0x7F } },
        { 128, { 0x81, 0x00 } },
        { 16383, { 0xFF, 0x7F } },
        { 16384, { 0x81, 0x80, 0x00 } },
        { 0x123456789ull, { 0x92, 0x9A, 0x95, 0xCF, 0x09 } },
        { ( 1ull << 63 ) - 1, { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F } },
        { 1ull << 63, { 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00 } },
        { ~0ull, { 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F } },
    };

    CompressedIntegerProtocol const format;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.value );
        EXPECT_EQ( c.bytes, Written( format, c.value ) );
        EXPECT_EQ( c.value,
                   ( ReadBack<CompressedIntegerProtocol, std::uint64_t>( format, c.bytes ) ) );
    }
}

TEST( CompressedIntegerTest, WritesNothingWhenTheValueDoesNotFit ) {
    Bytes buffer( 2, 0xEE );
    SplitRange<std::uint8_t*> out( buffer.data(), buffer.data(), buffer.data() + 2 );
    EXPECT_THROW( CompressedIntegerProtocol::Write( out, 16384 ), OutputRangeTooSmall );
    EXPECT_EQ( Bytes( { 0xEE, 0xEE } ), buffer );
    EXPECT_EQ( out.Split() + 2, CompressedIntegerProtocol::Write( out, 16383 ).Split() );
}

TEST( CompressedIntegerTest, RejectsMoreDigitsThanSixtyFourBits ) {
    // After a first digit above 1 only eight more fit.
    Bytes tooLong = { 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00 };
    std::uint64_t value = 42;
    EXPECT_THROW( CompressedIntegerProtocol::Read(
                      ConstOctetRange( tooLong.data(), tooLong.data() + tooLong.size() ), value ),
                  CompressedIntegerProtocol::InputTooLarge );
    // After a first digit of 0 or 1, nine.
    Bytes elevenOctets = { 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01 };
    EXPECT_THROW( CompressedIntegerProtocol::Read(
                      ConstOctetRange( elevenOctets.data(), elevenOctets.data() + 11 ), value ),
                  CompressedIntegerProtocol::InputTooLarge );
    EXPECT_EQ( 42u, value );
    // A redundant leading zero digit is still read.
    EXPECT_EQ( 5u, ( ReadBack<CompressedIntegerProtocol, std::uint64_t>(
                       CompressedIntegerProtocol(), { 0x80, 0x05 } ) ) );
}

// Every prefix of a valid value that stops inside it is short input, and nothing past the
// input's end is looked at: each case is read from a heap block of exactly its own size, so
// AddressSanitizer would report a read past it.
TEST( CompressedIntegerTest, TruncatedInputThrowsInputRangeTooSmall ) {
    Bytes const full = { 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F };
    for ( std::size_t length = 0; length < full.size(); ++length ) {
        SCOPED_TRACE( length );
        std::unique_ptr<std::uint8_t[]> exact( new std::uint8_t[length == 0 ? 1 : length] );
        std::memcpy( exact.get(), full.data(), length );
        std::uint64_t value = 42;
        EXPECT_THROW( CompressedIntegerProtocol::Read(
                          ConstOctetRange( exact.get(), exact.get() + length ), value ),
                      InputRangeTooSmall );
        EXPECT_EQ( 42u, value );
    }
    // The split, not the begin, is where reading starts; data before it does not count.
    std::uint8_t twoOctets[] = { 0x7F, 0x81 };
    std::uint64_t value = 0;
    EXPECT_THROW(
        CompressedIntegerProtocol::Read(
            SplitRange<std::uint8_t const*>( twoOctets, twoOctets + 1, twoOctets + 2 ), value ),
        InputRangeTooSmall );
}

TEST( CompressedIntegerTest, FieldsChainAndRoundTripAcrossWidths ) {
    std::vector<std::uint64_t> values;
    for ( unsigned bits = 0; bits <= 64; ++bits ) {
        std::uint64_t top = bits == 64 ? ~0ull : ( 1ull << bits ) - 1;
        values.push_back( top );
        values.push_back( top / 3 );
    }
    Bytes buffer( values.size() * 10 );
    SplitRange<std::uint8_t*> out(
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    CompressedIntegerProtocol const format;
    for ( auto const& v : values ) {
        out = out << Field( format, v );
    }
    SplitRange<std::uint8_t const*> in( ConstOctetRange( buffer.data(), out.Split() ) );
    for ( auto const& v : values ) {
        std::uint64_t read = 0;
        in = in >> Field( format, read );
        ASSERT_EQ( v, read );
    }
    EXPECT_TRUE( in.Aft().empty() );
}

TEST( FixedPointTest, UnitScaledFractionBytes ) {
    struct {
        double value;
        Bytes bytes;
    } const cases[] = {
        { 0.5, { 0x80, 0x00, 0x00, 0x00 } },
        { 0.0, { 0x00, 0x00, 0x00, 0x00 } },
        { 1.0, { 0xFF, 0xFF, 0xFF, 0xFF } },  // saturates
        { 7.0, { 0xFF, 0xFF, 0xFF, 0xFF } },
        { -3.0, { 0x00, 0x00, 0x00, 0x00 } },
        { 0.25, { 0x40, 0x00, 0x00, 0x00 } },
        { std::numeric_limits<double>::infinity(), { 0xFF, 0xFF, 0xFF, 0xFF } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.value );
        EXPECT_EQ( c.bytes, Written( UnitScaledFixedPoint(), c.value ) );
    }
    // A read gives the middle of the fraction's interval.
    EXPECT_EQ( 0.5 + std::ldexp( 1.0, -33 ), ( ReadBack<UnitScaledFixedPoint, double>(
                                                 UnitScaledFixedPoint(), { 0x80, 0, 0, 0 } ) ) );
    EXPECT_EQ( std::ldexp( 1.0, -33 ), ( ReadBack<UnitScaledFixedPoint, double>(
                                           UnitScaledFixedPoint(), { 0, 0, 0, 0 } ) ) );
    EXPECT_EQ( 1.0 - std::ldexp( 1.0, -33 ),
               ( ReadBack<UnitScaledFixedPoint, double>( UnitScaledFixedPoint(),
                                                         { 0xFF, 0xFF, 0xFF, 0xFF } ) ) );
}

TEST( FixedPointTest, IntegerPartThenFraction ) {
    struct {
        double value;
        Bytes bytes;
    } const cases[] = {
        { 2.5, { 0x00, 0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x00 } },
        { 5e10, { 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00 } },
        // A negative value saturates its integer part to 0 but keeps its fraction.
        { -0.25, { 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00 } },
        { 4294967295.75, { 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x00, 0x00 } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.value );
        EXPECT_EQ( c.bytes, Written( FixedPoint(), c.value ) );
    }
    EXPECT_EQ( 2.5 + std::ldexp( 1.0, -33 ),
               ( ReadBack<FixedPoint, double>( FixedPoint(), { 0, 0, 0, 2, 0x80, 0, 0, 0 } ) ) );
    EXPECT_EQ( 0.75 + std::ldexp( 1.0, -33 ),
               ( ReadBack<FixedPoint, double>( FixedPoint(), Written( FixedPoint(), -0.25 ) ) ) );
}

TEST( FixedPointTest, NaNAndInfinityThrowAtTheFractionOrBefore ) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    Bytes buffer( 8, 0xEE );
    Range<std::uint8_t*> out( buffer.data(), buffer.data() + 8 );
    EXPECT_THROW( out << Field( UnitScaledFixedPoint(), nan ), NaNLost );
    EXPECT_THROW( out << Field( FixedPoint(), nan ), NaNLost );
    EXPECT_EQ( Bytes( 8, 0xEE ), buffer );
    // Infinity has a NaN fraction: the integer part is written before the fraction fails.
    double const infinity = std::numeric_limits<double>::infinity();
    EXPECT_THROW( out << Field( FixedPoint(), infinity ), NaNLost );
    EXPECT_EQ( Bytes( { 0xFF, 0xFF, 0xFF, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE } ), buffer );
}

TEST( IEC559DoubleTest, BitPatterns ) {
    double const denormMin = std::numeric_limits<double>::denorm_min();

    struct {
        double value;
        std::uint64_t bits;
    } const cases[] = {
        { 1.0, 0x3FF0000000000000ull },
        { -2.0, 0xC000000000000000ull },
        { 0.0, 0 },
        { -0.0, 0x8000000000000000ull },
        { 0.1, 0x3FB999999999999Aull },
        { std::numeric_limits<double>::infinity(), 0x7FF0000000000000ull },
        { -std::numeric_limits<double>::infinity(), 0xFFF0000000000000ull },
        { std::numeric_limits<double>::max(), 0x7FEFFFFFFFFFFFFFull },
        { std::numeric_limits<double>::min(), 0x0010000000000000ull },  // smallest normal
        { denormMin, 1 },
        { -denormMin * 3, 0x8000000000000003ull },
        { std::numeric_limits<double>::min() - denormMin,
          0x000FFFFFFFFFFFFFull },  // largest subnormal
        { std::numeric_limits<double>::quiet_NaN(), 0x7FF0000000000001ull },
        { -std::numeric_limits<double>::quiet_NaN(), 0x7FF0000000000001ull },
        { std::numeric_limits<double>::signaling_NaN(), 0x7FF0000000000001ull },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.value );
        EXPECT_EQ( c.bits, DoubleToIEC559Bits( c.value ) );
        double back = IEC559BitsToDouble( c.bits );
        if ( std::isnan( c.value ) ) {
            EXPECT_TRUE( std::isnan( back ) );
        } else {
            EXPECT_EQ( c.bits,
                       std::bit_cast<std::uint64_t>( back ) );  // exact, sign of zero included
        }
    }
    // Any NaN pattern reads as a NaN.
    EXPECT_TRUE( std::isnan( IEC559BitsToDouble( 0xFFF8000000000000ull ) ) );
    EXPECT_TRUE( std::isnan( IEC559BitsToDouble( 0x7FFFFFFFFFFFFFFFull ) ) );
}

TEST( IEC559DoubleTest, FieldIsTheBigEndianPattern ) {
    EXPECT_EQ( Bytes( { 0x3F, 0xF0, 0, 0, 0, 0, 0, 0 } ), Written( IEC559DoubleFormat(), 1.0 ) );
    EXPECT_EQ( Bytes( { 0x80, 0, 0, 0, 0, 0, 0, 0 } ), Written( IEC559DoubleFormat(), -0.0 ) );
    EXPECT_EQ( Bytes( { 0x7F, 0xF0, 0, 0, 0, 0, 0, 0 } ),
               Written( IEC559DoubleFormat(), std::numeric_limits<double>::infinity() ) );
    EXPECT_EQ( Bytes( { 0x7F, 0xF0, 0, 0, 0, 0, 0, 0x01 } ),
               Written( IEC559DoubleFormat(), std::nan( "7" ) ) );
    Bytes smallest = { 0, 0, 0, 0, 0, 0, 0, 0x01 };
    EXPECT_EQ( smallest,
               Written( IEC559DoubleFormat(), std::numeric_limits<double>::denorm_min() ) );
    EXPECT_EQ( std::numeric_limits<double>::denorm_min(),
               ( ReadBack<IEC559DoubleFormat, double>( IEC559DoubleFormat(), smallest ) ) );
}

TEST( IEC559DoubleTest, RandomPatternsRoundTrip ) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for ( int i = 0; i < 100000; ++i ) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::uint64_t bits = state;
        double value = std::bit_cast<double>( bits );
        if ( std::isnan( value ) ) {
            continue;
        }
        ASSERT_EQ( bits, DoubleToIEC559Bits( value ) );
        ASSERT_EQ( bits, std::bit_cast<std::uint64_t>( IEC559BitsToDouble( bits ) ) );
    }
}

TEST( IP6FormatTest, AddressesInNetworkOrder ) {
    IP6PortAddress withPort( IP6Address( 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1 ), 443 );
    Bytes const withPortBytes = { 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0,    0,    0,
                                  0,    0,    0,    0,    0, 0, 0x01, 0x01, 0xBB };
    EXPECT_EQ( withPortBytes, Written( IP6Format(), withPort ) );
    EXPECT_EQ( withPort, ( ReadBack<IP6Format, IP6PortAddress>( IP6Format(), withPortBytes ) ) );

    IP6Address mapped( IP4Address( 10, 1, 2, 3 ) );
    Bytes const mappedBytes = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x0A, 0x01, 0x02, 0x03 };
    EXPECT_EQ( mappedBytes, Written( IP6Format(), mapped ) );
    EXPECT_EQ( mapped, ( ReadBack<IP6Format, IP6Address>( IP6Format(), mappedBytes ) ) );

    // The text flags do not change the binary form.
    IP6Format textFlags{ true, true, true, true };
    EXPECT_EQ( mappedBytes, Written( textFlags, mapped ) );
}

TEST( FixedFieldRoomTest, ShortBuffersFailTheRoomCheckAtTheFirstFieldThatDoesNotFit ) {
    CapturedLog log;
    Bytes buffer( 17, 0xEE );
    SplitRange<std::uint8_t*> out( buffer.data(), buffer.data(), buffer.data() + 17 );
    // Each 16-bit group is its own field: the address is written, the port is not.
    IP6PortAddress const withPort( IP6Address( 1, 2, 3, 4, 5, 6, 7, 8 ), 9 );
    EXPECT_ASSERTION_FAILURE( out << Field( IP6Format(), withPort ), ROOM_CHECK );
    EXPECT_EQ( 0x08, buffer[15] );
    EXPECT_EQ( 0xEE, buffer[16] );

    double const one = 1.0;
    double const half = 0.5;
    SplitRange<std::uint8_t*> seven( buffer.data(), buffer.data() + 10, buffer.data() + 17 );
    EXPECT_ASSERTION_FAILURE( seven << Field( IEC559DoubleFormat(), one ), ROOM_CHECK );
    EXPECT_ASSERTION_FAILURE( seven << Field( FixedPoint(), one ), ROOM_CHECK );
    SplitRange<std::uint8_t*> three( buffer.data(), buffer.data() + 14, buffer.data() + 17 );
    EXPECT_ASSERTION_FAILURE( three << Field( UnitScaledFixedPoint(), half ), ROOM_CHECK );

    SplitRange<std::uint8_t const*> in( buffer.data(), buffer.data() + 10, buffer.data() + 17 );
    double value = 3.0;
    IP6Address address;
    EXPECT_ASSERTION_FAILURE( in >> Field( IEC559DoubleFormat(), value ), ROOM_CHECK );
    EXPECT_ASSERTION_FAILURE( in >> Field( FixedPoint(), value ), ROOM_CHECK );
    EXPECT_ASSERTION_FAILURE( in >> Field( IP6Format(), address ), ROOM_CHECK );
    EXPECT_EQ( 3.0, value );
    EXPECT_EQ( IP6Address(), address );
}

}  // namespace
