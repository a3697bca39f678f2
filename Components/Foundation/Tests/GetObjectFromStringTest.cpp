// GetObjectFromStringTest.cpp - reading whole texts as int, long and unsigned long.

#include "Foundation/GetObjectFromString.h"

#include <gtest/gtest.h>

namespace {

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

TEST( GetObjectFromStringTest, Long ) {
    long const untouched = 777;

    struct {
        char const* text;
        bool ok;
        long value;
    } const cases[] = {
        { "-12", true, -12 },
        { "+7", true, 7 },
        { "9223372036854775807", true, 9223372036854775807l },
        { "-9223372036854775808", true, -9223372036854775807l - 1 },
        { "9223372036854775808", false, untouched },
        { "99999999999999999999", false, untouched },
        { "", false, untouched },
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

}  // namespace
