// GetObjectFromStringTest.cpp - reading whole texts as numbers and booleans.

#include "Foundation/GetObjectFromString.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

// One text read as T: whether it parsed and what the out value holds afterwards.
template <typename T>
struct Case {
    char const* text;
    bool ok;
    T value;
};

template <typename T, std::size_t N>
void ExpectConversions( Case<T> const ( &cases )[N], T untouched ) {
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        T value = untouched;
        EXPECT_EQ( c.ok, GetObjectFromString<T>( c.text, value ) );
        EXPECT_EQ( c.ok ? c.value : untouched, value );
    }
}

constexpr int UNTOUCHED = 12345;

TEST( GetObjectFromStringTest, Int ) {
    struct {
        char const* text;
        bool ok;
        int value;
    } const cases[] = {
        { "42", true, 42 },
        { "+42", true, 42 },
        { "-42", true, -42 },
        { "007", true, 7 },
        { "0", true, 0 },
        { "-0", true, 0 },
        { "2147483647", true, 2147483647 },
        { "-2147483648", true, -2147483647 - 1 },
        { "", false, UNTOUCHED },
        { "-", false, UNTOUCHED },
        { "+", false, UNTOUCHED },
        { " 42", false, UNTOUCHED },
        { "42 ", false, UNTOUCHED },
        { "2147483648", false, UNTOUCHED },
        { "-2147483649", false, UNTOUCHED },
        { "4x", false, UNTOUCHED },
        { "0x10", false, UNTOUCHED },
        { "1,000", false, UNTOUCHED },
        { "+-1", false, UNTOUCHED },
        { "99999999999999999999", false, UNTOUCHED },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        int value = UNTOUCHED;
        EXPECT_EQ( c.ok, GetObjectFromString<int>( c.text, value ) );
        EXPECT_EQ( c.value, value );
    }
}

TEST( GetObjectFromStringTest, UnsignedLong ) {
    unsigned long const untouched = 777;

    struct {
        char const* text;
        bool ok;
        unsigned long value;
    } const cases[] = {
        { "42", true, 42 },
        { "+42", true, 42 },
        { "0042", true, 42 },
        { "4294967296", true, 4294967296ul },
        { "18446744073709551615", true, 18446744073709551615ul },
        // A minus sign negates modulo 2^64.
        { "-1", true, 18446744073709551615ul },
        { "-0", true, 0 },
        { "18446744073709551616", false, untouched },
        { "", false, untouched },
        { "-", false, untouched },
        { " 1", false, untouched },
        { "1 ", false, untouched },
        { "12a", false, untouched },
        { "1,000", false, untouched },
        { "--1", false, untouched },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        unsigned long value = untouched;
        EXPECT_EQ( c.ok, GetObjectFromString<unsigned long>( c.text, value ) );
        EXPECT_EQ( c.value, value );
    }
}

TEST( GetObjectFromStringTest, UnsignedIntAndShort ) {
    Case<unsigned> const ints[] = {
        { "42", true, 42 },
        { "+42", true, 42 },
        { "0042", true, 42 },
        { "4294967295", true, 4294967295u },
        { "-1", true, 4294967295u },
        { "-4294967295", true, 1 },
        { "4294967296", false, 0 },
        { "-4294967296", false, 0 },
        { "", false, 0 },
        { "+", false, 0 },
        { "-", false, 0 },
        { " 42", false, 0 },
        { "42 ", false, 0 },
        { "12a", false, 0 },
        { "1,000", false, 0 },
        { "0x10", false, 0 },
        { "+-1", false, 0 },
    };
    ExpectConversions<unsigned>( ints, 777u );

    Case<unsigned short> const shorts[] = {
        { "65535", true, 65535 },
        { "00065535", true, 65535 },
        { "-1", true, 65535 },
        { "-0", true, 0 },
        { "65536", false, 0 },
        { "-65536", false, 0 },
        { "4294967295", false, 0 },
        { "1.0", false, 0 },
        // Control characters before digits once overflowed inside boost's narrow reader.
        { "1]\x0f\x0f\x0f\x0f\x0f\x0f\x0f" "07072", false, 0 },
        { "+", false, 0 },
        { "+-1", false, 0 },
    };
    ExpectConversions<unsigned short>( shorts, 777 );
}

TEST( GetObjectFromStringTest, Long ) {
    long const untouched = 777;

    struct {
        char const* text;
        bool ok;
        long value;
    } const cases[] = {
        { "-12", true, -12 },
        { "+7", true, 7 },
        { "+0042", true, 42 },
        { "4294967296", true, 4294967296l },
        { "9223372036854775807", true, 9223372036854775807l },
        { "-9223372036854775808", true, -9223372036854775807l - 1 },
        { "9223372036854775808", false, untouched },
        { "-9223372036854775809", false, untouched },
        { "99999999999999999999", false, untouched },
        { "", false, untouched },
        { "-", false, untouched },
        { "12 ", false, untouched },
        { " 1", false, untouched },
        { "1e3", false, untouched },
        { "0x1", false, untouched },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        long value = untouched;
        EXPECT_EQ( c.ok, GetObjectFromString<long>( c.text, value ) );
        EXPECT_EQ( c.value, value );
    }
}

TEST( GetObjectFromStringTest, Bool ) {
    Case<bool> const cases[] = {
        { "1", true, true },       { "0", true, false },    { "0001", true, true },
        { "+1", true, true },      { "+0001", true, true }, { "-0", true, false },
        { "00", true, false },     { "-1", false, false },  { "true", false, false },
        { "false", false, false }, { "2", false, false },   { "10", false, false },
        { "", false, false },      { "+", false, false },   { " 1", false, false },
    };
    // Both starting values, so that an untouched out value is told from a written one.
    ExpectConversions<bool>( cases, true );
    ExpectConversions<bool>( cases, false );
}

TEST( GetObjectFromStringTest, Double ) {
    Case<double> const cases[] = {
        { "1.5", true, 1.5 },
        { "-2", true, -2.0 },
        { "+.5", true, 0.5 },
        { "1.", true, 1.0 },
        { "1e5", true, 1e5 },
        { "2.5E-3", true, 2.5e-3 },
        { "inf", true, std::numeric_limits<double>::infinity() },
        { "-INF", true, -std::numeric_limits<double>::infinity() },
        // Below the smallest double: the value underflows to zero.
        { "1e-400", true, 0.0 },
        { "1e999", false, 0 },
        { "-1e999", false, 0 },
        { "", false, 0 },
        { "1,5", false, 0 },
        { " 1", false, 0 },
        { "1 ", false, 0 },
        { "0x10", false, 0 },
        { "5e", false, 0 },
        { "abc", false, 0 },
    };
    ExpectConversions<double>( cases, 7.0 );

    // "nan" is a valid text and gives a NaN, whatever the case.
    for ( char const* text : { "nan", "NaN", "-nan" } ) {
        SCOPED_TRACE( text );
        double value = 7.0;
        EXPECT_TRUE( GetObjectFromString<double>( text, value ) );
        EXPECT_TRUE( std::isnan( value ) );
    }
}

}  // namespace
