// HashReverserTest.cpp - recording, expiry, lookups, whole-text matching and the reverser's file.

#include "Client/Questions/HashReverser.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Messages/CompiledRegex.h"

namespace {

AbsoluteTime Unix( long seconds ) {
    return Time_t_to_AbsoluteTime( seconds );
}

CompiledRegex Regex( std::string const& pattern ) {
    return CompiledRegex{ boost::regex( pattern, boost::regex::ECMAScript ) };
}

TEST( HashReverserTest, RecordsKeepTheLaterExpiry ) {
    HashReverser r;
    EventID const e{ 1, 2 };
    r.RecordHash( e, "t", Unix( 100 ) );
    r.RecordHash( e, "t", Unix( 50 ) );
    EXPECT_EQ( Unix( 100 ), r.HashTable().begin()->second );
    r.RecordHash( e, "t", Unix( 200 ) );
    EXPECT_EQ( Unix( 200 ), r.HashTable().begin()->second );
    EXPECT_TRUE( r.GenericHashTable().empty() );
}

TEST( HashReverserTest, CleanRemovesWhatExpiresAtOrBeforeNow ) {
    HashReverser r;
    r.RecordHash( { 1, 1 }, "at", AbsoluteTime( 100 ) );
    r.RecordHash( { 1, 2 }, "after", AbsoluteTime( 100.5 ) );
    r.RecordGenericHash( { 1, 3 }, "generic", AbsoluteTime( 99 ) );
    r.Clean( AbsoluteTime( 100 ) );
    ASSERT_EQ( 1u, r.HashTable().size() );
    EXPECT_EQ( "after", r.HashTable().begin()->first.text );
    EXPECT_TRUE( r.GenericHashTable().empty() );
}

TEST( HashReverserTest, FindStringTakesTheFirstTextAndFallsBackToGeneric ) {
    HashReverser r;
    r.RecordHash( { 5, 6 }, "abd", Unix( 1 ) );
    r.RecordHash( { 5, 6 }, "abc", Unix( 1 ) );
    r.RecordGenericHash( { 5, 7 }, "generic", Unix( 1 ) );
    EXPECT_EQ( "abc", *r.FindString( { 5, 6 }, false ) );
    EXPECT_EQ( nullptr, r.FindString( { 5, 7 }, false ) );
    EXPECT_EQ( "generic", *r.FindString( { 5, 7 }, true ) );
    EXPECT_EQ( nullptr, r.FindString( { 5, 8 }, true ) );
    // Bytes compare unsigned: a high byte sorts after ASCII.
    r.RecordHash( { 9, 9 }, "\xC3", Unix( 1 ) );
    r.RecordHash( { 9, 9 }, "z", Unix( 1 ) );
    EXPECT_EQ( "z", *r.FindString( { 9, 9 }, false ) );
}

TEST( HashReverserTest, MatchingIsWholeTextPerSensor ) {
    HashReverser r;
    r.RecordHash( { 5, 1 }, "abc", Unix( 1 ) );
    r.RecordHash( { 5, 2 }, "xab", Unix( 1 ) );
    r.RecordHash( { 6, 3 }, "abz", Unix( 1 ) );
    r.RecordGenericHash( { 5, 4 }, "abx", Unix( 1 ) );

    std::vector<std::uint32_t> hows;
    r.GetMatches( 5, Regex( "a.*" ), hows, false );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 1 } ), hows );
    r.GetMatches( 5, Regex( "a.*" ), hows, true );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 1, 1, 4 } ), hows ) << "appended, duplicates kept";

    EXPECT_FALSE( r.MatchExpression( 5, Regex( "ab" ), true ) );
    EXPECT_TRUE( r.MatchExpression( 5, Regex( "x.*" ), false ) );
    EXPECT_FALSE( r.MatchExpression( 5, Regex( "abx" ), false ) );
    EXPECT_TRUE( r.MatchExpression( 5, Regex( "abx" ), true ) );
    EXPECT_FALSE( r.MatchExpression( 7, Regex( ".*" ), true ) );
}

TEST( HashReverserTest, FileFormRoundTrips ) {
    EXPECT_EQ( "\n\n", ( std::ostringstream() << HashReverser() ).str() );
    HashReverser empty;
    std::istringstream none( "\n\n" );
    none >> empty;
    EXPECT_TRUE( empty.HashTable().empty() );

    HashReverser r;
    r.RecordHash( { 1, 2 }, "two\nlines", Unix( 1700000000 ) );
    r.RecordHash( { 1, 3 }, "", Unix( 5 ) );
    r.RecordGenericHash( { 4294967295u, 0 }, "g", Unix( -5 ) );
    std::string const text = ( std::ostringstream() << r ).str();
    EXPECT_EQ( "1 2 1700000000 9\ntwo\nlines\n1 3 5 0\n\n\n4294967295 0 -5 1\ng\n\n", text );

    HashReverser read;
    read.RecordHash( { 8, 8 }, "kept", Unix( 1 ) );
    std::istringstream in( text );
    in >> read;
    EXPECT_EQ( 3u, read.HashTable().size() );
    EXPECT_EQ( "two\nlines", *read.FindString( { 1, 2 }, false ) );
    EXPECT_EQ( Unix( -5 ), read.GenericHashTable().begin()->second );
}

TEST( HashReverserTest, DamagedFilesKeepWhatWasRead ) {
    struct Case {
        std::string text;
        char const* why;
    } const cases[] = {
        { "1 2 5 3\nabc\n1 3 5 3\nabcd\n\n\n", "no line feed after the text" },
        { "1 2 5 3\nabc\n1 3 5 99999999999\nabc", "length beyond the file" },
        { "1 2 5 3\nabc\n1 x 5 3\nabc\n\n\n", "malformed record line" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.why );
        HashReverser r;
        std::istringstream in( c.text );
        EXPECT_THROW( in >> r, LoadHashReverserError );
        EXPECT_EQ( "abc", *r.FindString( { 1, 2 }, false ) );
        EXPECT_EQ( 1u, r.HashTable().size() );
    }
}

}  // namespace
