// HashedStringTest.cpp - the system-wide string hash, keys ordered by hash and the text forms.

#include "Client/Questions/HashedString.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Client/Tests/QuestionTestStreams.h"
#include "Foundation/PercentEncoding.h"
#include "Foundation/StreamFormats.h"

namespace {

std::string Spaces( std::size_t n ) {
    return std::string( n, ' ' );
}

TEST( HashedStringTest, HashesAgreeWithTheSharedValues ) {
    struct Case {
        std::string text;
        bool caseInsensitive;
        std::uint64_t full;
        std::uint32_t hash;
    } const cases[] = {
        { "", false, 0xCBF29CE484222325ull, 2216829733u },
        { "", true, 0xCBF29CE484222325ull, 2216829733u },
        { "abc", false, 0xE71FA2190541574Bull, 88168267u },
        { "abc", true, 0xE71FA2190541574Bull, 88168267u },
        { "ABC", false, 0xFA2FE219A07442EBull, 2691973867u },
        { "ABC", true, 0xE71FA2190541574Bull, 88168267u },
        { "Computer Name", false, 0x93BF9ECFCB36400Bull, 3409330187u },
        { "Computer Name", true, 0x05F6E92324F11B0Bull, 619780875u },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text + ( c.caseInsensitive ? " (insensitive)" : "" ) );
        EXPECT_EQ( c.full, FNV64HashString( c.text, c.caseInsensitive ) );
        EXPECT_EQ( c.hash, HashedString::HashWithCaseFlag( c.text, c.caseInsensitive ) );
    }
    EXPECT_EQ( 2216829733u, HashedString::emptyStringHash );
    EXPECT_EQ( HashedString::CalculateHash( "ABC" ), HashedString::Hash( "ABC" ) );
}

TEST( HashedStringTest, OnlyAsciiCapitalsAreFolded ) {
    std::string const capitalEAcute = "\xC3\x89";
    std::string const smallEAcute = "\xC3\xA9";
    for ( bool caseInsensitive : { false, true } ) {
        EXPECT_NE( HashedString::HashWithCaseFlag( capitalEAcute, caseInsensitive ),
                   HashedString::HashWithCaseFlag( smallEAcute, caseInsensitive ) );
    }
    // '@' and '[' border the capitals and stay as they are.
    EXPECT_NE( HashedString::HashWithCaseFlag( "@[", true ), HashedString::Hash( "`{" ) );
    EXPECT_TRUE( HashedString::ValidateHash( 88168267u, "ABC", true ) );
    EXPECT_FALSE( HashedString::ValidateHash( 88168267u, "ABC", false ) );
}

TEST( HashedStringTest, KeysAreTheHashAloneAndTheFirstTextStays ) {
    HashedStringSet set;
    set.insert( HashedString( 7, "x" ) );
    set.insert( HashedString( 7, "y" ) );
    set.insert( HashedString( 0xFFFFFFFF, "top" ) );
    set.insert( HashedString( 3, "low" ) );
    ASSERT_EQ( 3u, set.size() );
    EXPECT_EQ( "x", find( set, 7 )->String() );
    EXPECT_EQ( set.end(), find( set, 8 ) );
    EXPECT_EQ( "x", lower_bound( set, 4 )->String() );
    EXPECT_EQ( "top", upper_bound( set, 7 )->String() );
    EXPECT_EQ( set.end(), upper_bound( set, 0xFFFFFFFF ) );
    auto const [first, last] = equal_range( set, 7 );
    EXPECT_EQ( 1, std::distance( first, last ) );

    HashedStringMap<int> const map{ { HashedString( 9, "nine" ), 9 } };
    EXPECT_EQ( 9, find( map, 9 )->second );
}

TEST( HashedStringTest, PlainFormPercentEncodesAndReadsBack ) {
    EXPECT_EQ( "2216829733 ", PlainText( HashedString( HashedString::emptyStringHash, "" ) ) );
    EXPECT_EQ( "3409330187 Computer%20Name",
               PlainText( HashedString( 3409330187u, "Computer Name" ) ) );

    std::string const awkward = "a b%c\xC3\xA9\x7F\n";
    for ( HashedString const& s :
          { HashedString( 5, awkward ), HashedString( HashedString::emptyStringHash, "" ),
            HashedString( 6, "plain" ) } ) {
        std::istringstream in( PlainText( s ) + " next" );
        HashedString read( 1, "old" );
        ASSERT_TRUE( in >> read );
        EXPECT_EQ( s, read );
        std::string rest;
        in >> rest;
        EXPECT_EQ( "next", rest );
    }
}

TEST( HashedStringTest, PlainFormStaysReadableWhenATextCollidesWithTheEmptyHash ) {
    std::istringstream in( PlainText( HashedString( HashedString::emptyStringHash, "x y" ) ) +
                           " 7 next" );
    HashedString first;
    HashedString second;
    in >> first >> second;
    EXPECT_EQ( HashedString( HashedString::emptyStringHash, "" ), first );
    EXPECT_EQ( HashedString( 7, "next" ), second );
}

TEST( HashedStringTest, PlainReadFailuresLeaveTheTarget ) {
    HashedString target( 1, "kept" );
    std::istringstream notANumber( "x abc" );
    notANumber >> target;
    EXPECT_TRUE( notANumber.fail() );
    std::istringstream noText( "5" );
    noText >> target;
    EXPECT_EQ( HashedString( 1, "kept" ), target );
    std::istringstream badEscape( "5 ab%4" );
    try {
        badEscape >> target;
        ADD_FAILURE() << "expected PercentDecodeFailed";
    } catch ( PercentDecodeFailed const& e ) {
        EXPECT_STREQ( "PercentDecodeFailed:  ab%4", e.what() );
    }
    EXPECT_EQ( HashedString( 1, "kept" ), target );
}

TEST( HashedStringTest, VersionedFormHasFixedFields ) {
    EXPECT_EQ( Spaces( 2 ) + "88168267 " + Spaces( 19 ) + "3 \"abc\" ",
               VersionedText( HashedString( 88168267u, "abc" ) ) );
    EXPECT_EQ( "2216829733 " + Spaces( 19 ) + "0 \"\" ",
               VersionedText( HashedString( HashedString::emptyStringHash, "" ) ) );

    Owned<Text<UTF8>> owned;
    StringInStream ownedIn( std::string( 19, ' ' ) + "3 \"\xC3\xA9\n\" " );
    ownedIn >> owned;
    EXPECT_EQ( "\xC3\xA9\n", MakeUTF8String( owned.Get() ) );

    HashedString const awkward( 42, "quote\" and\nline" );
    StringInStream in( VersionedText( awkward ) );
    HashedString read;
    in >> read;
    EXPECT_EQ( awkward, read );
    EXPECT_TRUE( in.AtEnd() );
}

TEST( HashedStringTest, VersionedReadFailuresLeaveTheTarget ) {
    struct Case {
        std::string text;
        char const* why;
    } const cases[] = {
        { "4294967296 " + Spaces( 19 ) + "1 \"a\" ", "hash above 32 bits" },
        { "         5 " + Spaces( 19 ) + "3 \"ab\" ", "length beyond the text" },
        { "         5 " + Spaces( 19 ) + "1 'a' ", "wrong quotes" },
        { "         5 ", "no text field" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.why );
        HashedString target( 1, "kept" );
        StringInStream in( c.text );
        EXPECT_ANY_THROW( in >> target );
        EXPECT_EQ( HashedString( 1, "kept" ), target );
    }
    HashedString target;
    StringInStream tooBig( "4294967296 " + Spaces( 19 ) + "1 \"a\" " );
    EXPECT_THROW( tooBig >> target, UnsignedDecimalOutOfRange );
}

}  // namespace
