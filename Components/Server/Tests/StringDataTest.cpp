// StringDataTest.cpp - answer string records: what each computer reads of a collided hash, the
// size estimate, cuts at delimiters and the record's text form.

#include "Server/Strings/StringData.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/StreamVersion.h"

namespace {

std::string Written( StringData const& record ) {
    std::ostringstream stream;
    OutStreamToOStream out( stream, LatestStreamVersion(), OutStreamToOStream::OmitVersion() );
    out << record;
    return stream.str();
}

// Reads one record from its text form, with a version line in front as files have it.
std::unique_ptr<StringData> ReadBack( std::string const& text, std::uint64_t maxLength = 1000 ) {
    std::ostringstream versioned;
    {
        OutStreamToOStream out( versioned, LatestStreamVersion() );
    }
    std::istringstream stream( versioned.str() + text );
    InStreamFromIStream in( stream );
    auto record = std::make_unique<StringData>();
    record->Read( in, maxLength );
    return record;
}

std::string Padded( std::string const& text, std::size_t width ) {
    return std::string( width - text.size(), ' ' ) + text + " ";
}

std::string Number( unsigned value ) {
    return Padded( std::to_string( value ), 10 );
}

std::string TextField( std::string const& text ) {
    return Padded( std::to_string( text.size() ), 20 ) + "\"" + text + "\" ";
}

// "good" under hash 9, collided with the error text "bad"; computer 5 holds the first, 6 the
// second, 7 both.
std::unique_ptr<StringData> Collided() {
    auto record = std::make_unique<StringData>( "good", 9, false, 100 );
    record->SetHashCollisionString( "bad <b>", true );
    record->ResolveHashCollision( 5, true );
    record->ResolveHashCollision( 6, false );
    record->ResolveHashCollision( 7, true );
    record->ResolveHashCollision( 7, false );
    return record;
}

}  // namespace

TEST( StringDataTest, AComputerReadsTheTextItIsKnownToHoldAndAnUnknownOneTheCollisionError ) {
    StringData plain( "x & y", 1, false, 0 );
    EXPECT_EQ( plain.GetString( 42 ), "x & y" );
    EXPECT_EQ( plain.GetEscapedString( 42 ), "x &amp; y" );
    EXPECT_FALSE( plain.GetErrorFlag( 42 ) );
    EXPECT_FALSE( plain.CannotResolveCollision( 42 ) );

    std::unique_ptr<StringData> const record = Collided();
    struct {
        unsigned computer;
        char const* text;
        char const* escaped;
        bool error;
        bool unresolved;
    } const cases[] = {
        { 5, "good", "good", false, false },
        { 6, "bad <b>", "bad &lt;b&gt;", true, false },
        // In both sets: the primary text, but the colliding escaped text and error flag.
        { 7, "good", "bad &lt;b&gt;", true, false },
        { 8, "[hash collision detected]", "[hash collision detected]", true, true },
        { 0, "[hash collision detected]", "[hash collision detected]", true, true },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.computer );
        EXPECT_EQ( record->GetString( c.computer ), c.text );
        EXPECT_EQ( record->GetEscapedString( c.computer ), c.escaped );
        EXPECT_EQ( record->GetErrorFlag( c.computer ), c.error );
        EXPECT_EQ( record->CannotResolveCollision( c.computer ), c.unresolved );
    }
}

TEST( StringDataTest, OnlyTheFirstCollidingTextIsKept ) {
    StringData record( "one", 4, false, 0 );
    record.SetHashCollisionString( "two", true );
    record.SetHashCollisionString( "three", false );
    ASSERT_NE( record.GetCollidingString(), nullptr );
    EXPECT_EQ( record.GetCollidingString()->GetText(), "two" );
    EXPECT_TRUE( record.GetCollidingString()->GetErrorFlag( 0 ) );
    EXPECT_EQ( record.GetCollidingString()->GetHash(), 4u );
}

TEST( StringDataTest, TheSizeEstimateCountsTextsCutsCollisionsAndComputers ) {
    StringData plain( "abc,de", 1, false, 0 );
    // Without characters to escape there is no escaped copy: the escaped read is the text.
    EXPECT_EQ( &plain.GetEscapedString( 0 ), &plain.GetText() );
    EXPECT_EQ( plain.GetSize(), 304u + 6 );
    plain.CreateDelimitedString( ",", false );
    plain.CreateDelimitedString( ";", false );
    EXPECT_EQ( plain.GetSize(), 304u + 6 + 6 );
    plain.CreateDelimitedString( ",", true );
    EXPECT_EQ( plain.GetSize(), 304u + 6 + 6 + 6 );
    plain.CreateEscapedDelimitedString( ",", false );
    EXPECT_EQ( plain.GetSize(), 304u + 6 + 6 + 6 );

    StringData escaped( "a<b", 1, false, 0 );
    EXPECT_EQ( escaped.GetSize(), 304u + 3 + 6 );
    escaped.CreateEscapedDelimitedString( "<", false );
    EXPECT_EQ( escaped.GetSize(), 304u + 3 + 6 + 6 );

    // The colliding record's own estimate, and 16 bytes per known computer.
    std::unique_ptr<StringData> const record = Collided();
    EXPECT_EQ( record->GetSize(), ( 304u + 4 ) + ( 304u + 7 + 13 ) + 4 * 16 );
}

TEST( StringDataTest, TextsAreCutAtDelimitersOncePerModeAndForm ) {
    struct {
        char const* text;
        char const* delimiter;
        bool ignoreCase;
        std::vector<std::string> columns;  // columns 0 to 4
    } const cases[] = {
        { "a,b,,d", ",", false, { "a", "b", "", "d", "" } },
        { "xAy", "a", false, { "xAy", "", "", "", "" } },
        { "xAy", "a", true, { "x", "y", "", "", "" } },
        { "v1||v2||", "||", false, { "v1", "v2", "", "", "" } },
        { "v1||v2||", "|", false, { "v1", "", "v2", "", "" } },
        { "v1|||v2", "||", false, { "v1", "|v2", "", "", "" } },
        { "aXYbxyc", "xy", true, { "a", "b", "c", "", "" } },
        { "whole", "", false, { "whole", "", "", "", "" } },
        { "", ",", false, { "", "", "", "", "" } },
        { "a<b&c", "&", false, { "a<b", "c", "", "", "" } },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.text ) + " at " + c.delimiter );
        StringData record( c.text, 1, false, 0 );
        if ( *c.text != '\0' ) {
            EXPECT_THROW( record.GetDelimitedString( c.delimiter, 0, c.ignoreCase ), NotYetDelimited );
        }
        record.CreateDelimitedString( c.delimiter, c.ignoreCase );
        for ( unsigned column = 0; column < c.columns.size(); ++column ) {
            EXPECT_EQ( record.GetDelimitedString( c.delimiter, column, c.ignoreCase ),
                       c.columns[column] );
        }
    }

    StringData record( "a<b&c", 1, false, 0 );
    record.CreateEscapedDelimitedString( "&", false );
    EXPECT_EQ( record.GetEscapedDelimitedString( "&", 0, false ), "a&lt;b" );
    EXPECT_THROW( record.GetDelimitedString( "&", 0, false ), NotYetDelimited );
    EXPECT_THROW( record.GetEscapedDelimitedString( "&", 0, true ), NotYetDelimited );

    // An unresolved computer of a collided hash reads the collision error in every column.
    std::unique_ptr<StringData> const collided = Collided();
    collided->CreateDelimitedString( " ", false, 6 );
    EXPECT_EQ( collided->GetDelimitedString( " ", 1, false, 6 ), "<b>" );
    EXPECT_EQ( collided->GetDelimitedString( " ", 0, false, 8 ), "[hash collision detected]" );
    EXPECT_THROW( collided->GetDelimitedString( " ", 0, false, 5 ), NotYetDelimited );
}

TEST( StringDataTest, ARecordIsWrittenAsTextHashReservedFlagsMinuteAndCollidingText ) {
    EXPECT_EQ( Written( StringData( "abc", 7, false, 5 ) ),
               TextField( "abc" ) + Number( 7 ) + Number( 0 ) + Number( 0 ) + Number( 5 ) );
    EXPECT_EQ( Written( StringData( "", 8, true, 6 ) ),
               TextField( "" ) + Number( 8 ) + Number( 0 ) + Number( 1 ) + Number( 6 ) );
    // The own text's error bit stays clear beside a colliding error text.
    EXPECT_EQ( Written( *Collided() ), TextField( "good" ) + Number( 9 ) + Number( 0 ) +
                                           Number( 6 ) + Number( 100 ) + TextField( "bad <b>" ) );
}

TEST( StringDataTest, ReadingTakesOnlyBitZeroAsTheErrorFlagAndForgetsTheComputers ) {
    struct {
        char const* name;
        unsigned flags;
        bool error;
        bool collidingError;
    } const cases[] = {
        { "plain", 0, false, false },
        { "error", 1, true, false },
        { "collided", 2, false, false },
        // A collision bit must not make a good text an error after a reload.
        { "colliding error", 6, false, true },
        { "both errors", 7, true, true },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        bool const collision = ( c.flags & 2 ) != 0;
        std::unique_ptr<StringData> record =
            ReadBack( TextField( "good" ) + Number( 9 ) + Number( 123 ) + Number( c.flags ) +
                      Number( 100 ) + ( collision ? TextField( "bad" ) : "" ) );
        EXPECT_EQ( record->GetText(), "good" );
        EXPECT_EQ( record->GetHash(), 9u );
        EXPECT_EQ( record->GetLastUsedMinute(), 100u );
        EXPECT_EQ( record->HasCollision(), collision );
        record->ResolveHashCollision( 5, true );
        EXPECT_EQ( record->GetErrorFlag( 5 ), c.error );
        if ( collision ) {
            EXPECT_TRUE( record->CannotResolveCollision( 6 ) );
            record->ResolveHashCollision( 6, false );
            EXPECT_EQ( record->GetString( 6 ), "bad" );
            EXPECT_EQ( record->GetErrorFlag( 6 ), c.collidingError );
        }
    }

    // A saved collided record reloads with its own flag, both texts and no known computers.
    std::unique_ptr<StringData> const reloaded = ReadBack( Written( *Collided() ) );
    EXPECT_TRUE( reloaded->CannotResolveCollision( 5 ) );
    reloaded->ResolveHashCollision( 5, true );
    EXPECT_FALSE( reloaded->GetErrorFlag( 5 ) );
    EXPECT_EQ( reloaded->GetSize(), Collided()->GetSize() - 4 * 16 + 16 );
}

TEST( StringDataTest, ReadingRefusesOverlongTextsAndNumbersBeyondThirtyTwoBits ) {
    EXPECT_THROW( ReadBack( TextField( "abcdef" ) + Number( 1 ) + Number( 0 ) + Number( 0 ) +
                                Number( 0 ),
                            5 ),
                  StringFileDamaged );
    EXPECT_THROW( ReadBack( TextField( "a" ) + Padded( "4294967296", 10 ) + Number( 0 ) +
                            Number( 0 ) + Number( 0 ) ),
                  UnsignedDecimalOutOfRange );
    EXPECT_THROW( ReadBack( TextField( "a" ) + Number( 1 ) ), InStream::ReadFailed );
}
