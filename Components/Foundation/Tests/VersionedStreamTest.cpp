// VersionedStreamTest.cpp - versioned text streams: version lines, field primitives, older
// versions and the round-trip test support.

#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Foundation/AbstractOutStreamInStreamRoundTripTest.h"
#include "Foundation/Date.h"
#include "Foundation/InStream.h"
#include "Foundation/NumberText.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/StreamVersion.h"
#include "Foundation/UnmangleTypeInfoName.h"
#include "TestSupport/CapturedLog.h"

namespace {

std::string Spaces( std::size_t n ) {
    return std::string( n, ' ' );
}

IP6Address const LOOPBACK( 0, 0, 0, 0, 0, 0, 0, 1 );

// A fresh stream's first line, and the line once an address form of 2014-09-04 has been used.
std::string const FRESH_LINE = "2017-05-25T00:00:00 2017-05-25T00:00:00 -inf" + Spaces( 43 ) + "\n";
std::string const USED_LINE =
    "2017-05-25T00:00:00 2017-05-25T00:00:00 2014-09-04T00:00:00" + Spaces( 28 ) + "\n";

std::string const RECORD = "record " + Spaces( 42 ) + "::1 " + "   12 " + "<a b\nc> " + "\n";

// A stream written by an older build for target 2014-09-03: the address ::1 in its earlier form.
std::string const OLDER_LINE = "2014-09-03T00:00:00 2014-09-03T00:00:00 -inf" + Spaces( 43 ) + "\n";
std::string const OLDER_STREAM = OLDER_LINE +
                                 "'0' '0' '0' '0' ':' '0' '0' '0' '0' ':' '0' '0' '0' '0' ':' "
                                 "'0' '0' '0' '0' ':' '0' '0' '0' '0' ':' '0' '0' '0' '0' ':' "
                                 "'0' '0' '0' '0' ':' '0' '0' '0' '1' \n" +
                                 OLDER_LINE;

// Writes RECORD the way a state-file writer does: content, trailing line, initial line rewritten.
void WriteRecord( OutStreamToOStream& out ) {
    out.WriteLiteral( "record" );
    out << LOOPBACK;
    out.WritePadded( Chars( "12" ), 5 );
    out.WriteQuoted( Chars( "a b\nc" ), '<', '>' );
    out.WriteLineBreak();
}

TEST( VersionedStreamTest, NewStreamVersionLineByteForByte ) {
    CapturedLog log;
    std::ostringstream os;
    OutStreamToOStream out( os, LatestStreamVersion() );
    EXPECT_EQ( FRESH_LINE, os.str() );
    EXPECT_EQ( 88U, os.str().size() );
    EXPECT_EQ( StreamVersionTarget( LatestStreamVersion(), LatestStreamVersion(), StreamVersion() ),
               out.version );
    // No message: the line is this build's own.
    EXPECT_TRUE( log.Statements().empty() );
}

TEST( VersionedStreamTest, StreamVersionTexts ) {
    EXPECT_EQ( StreamVersion( Date( 2017, 5, 25 ).Start() ), LatestStreamVersion() );
    EXPECT_THROW( MakeStreamVersion( 2014, 2, 29 ), InvalidDate );
    std::ostringstream os;
    os << MakeStreamVersion( 2014, 9, 4 ) << '|' << StreamVersion();
    EXPECT_EQ( "2014-09-04T00:00:00|-inf", os.str() );

    std::istringstream is( "  2014-09-04T00:00:00 -inf 2014-09-04" );
    StreamVersion a, b, c;
    is >> a >> b >> c;
    EXPECT_EQ( MakeStreamVersion( 2014, 9, 4 ), a );
    EXPECT_EQ( StreamVersion(), b );
    EXPECT_EQ( MakeStreamVersion( 2014, 9, 4 ), c );
    std::istringstream bad( "2014-09-04Z" );
    EXPECT_THROW( bad >> a, NotADigitRepresentation );

    CapturedLog log;
    KORVEL_LOG( 5, "version " << MakeStreamVersion( 2014, 9, 4 ) );
    EXPECT_EQ( "version 2014-09-04T00:00:00", log.AllText() );
}

TEST( VersionedStreamTest, TestAtLeastRaisesActualWithinTarget ) {
    StreamVersionTarget version( LatestStreamVersion(), MakeStreamVersion( 2015, 1, 1 ),
                                 StreamVersion() );
    EXPECT_FALSE( version.TestAtLeast( MakeStreamVersion( 2015, 1, 2 ) ) );
    EXPECT_EQ( StreamVersion(), version.actual );
    EXPECT_TRUE( version.TestAtLeast( MakeStreamVersion( 2014, 9, 4 ) ) );
    EXPECT_TRUE( version.TestAtLeast( MakeStreamVersion( 2013, 1, 1 ) ) );
    EXPECT_EQ( MakeStreamVersion( 2014, 9, 4 ), version.actual );
    EXPECT_TRUE( version.TestAtLeast( MakeStreamVersion( 2015, 1, 1 ) ) );
    EXPECT_EQ( MakeStreamVersion( 2015, 1, 1 ), version.actual );
}

TEST( VersionedStreamTest, WriterRewritesItsFirstLineInPlace ) {
    std::ostringstream os;
    OutStreamToOStream out( os, LatestStreamVersion() );
    WriteRecord( out );
    EXPECT_EQ( StreamVersionTarget( LatestStreamVersion(), LatestStreamVersion(),
                                    MakeStreamVersion( 2014, 9, 4 ) ),
               out.WriteTrailingVersionLine() );
    EXPECT_EQ( FRESH_LINE + RECORD + USED_LINE, os.str() );

    out.RewriteInitialVersionLine();
    // Only the first 88 octets change, and writing goes on at the end.
    out.WriteRaw( "tail" );
    EXPECT_EQ( USED_LINE + RECORD + USED_LINE + "tail", os.str() );
}

TEST( VersionedStreamTest, FragmentHasNoVersionLine ) {
    std::ostringstream os;
    OutStreamToOStream out( os, MakeStreamVersion( 2014, 9, 3 ),
                            OutStreamToOStream::OmitVersion() );
    out << LOOPBACK;
    EXPECT_EQ( StreamVersion(), out.version.actual );
    EXPECT_EQ( OLDER_STREAM.substr( 88, 39 * 4 ), os.str() );
}

TEST( VersionedStreamTest, ReaderFollowsTheWriter ) {
    std::istringstream is( USED_LINE + RECORD + USED_LINE );
    InStreamFromIStream in( is );
    StreamVersionTarget const expected( LatestStreamVersion(), LatestStreamVersion(),
                                        MakeStreamVersion( 2014, 9, 4 ) );
    EXPECT_EQ( expected, in.version );
    in.MatchLiteral( "record" );
    IP6Address address;
    in >> address;
    EXPECT_EQ( LOOPBACK, address );
    char buffer[5];
    SplitRange<char*> const padded = in.ReadPadded( Range<char*>( buffer, buffer + 5 ) );
    EXPECT_EQ( "12", std::string( padded.Fore().begin(), padded.Fore().end() ) );
    char quoted[5];
    in.ReadQuoted( Range<char*>( quoted, quoted + 5 ), '<', '>' );
    EXPECT_EQ( "a b\nc", std::string( quoted, 5 ) );
    in.MatchLineBreak();
    EXPECT_EQ( expected, in.ReadTrailingVersionLine() );
    EXPECT_EQ( expected, in.version );
}

TEST( VersionedStreamTest, TruncatedStreamFailsToRead ) {
    std::string const whole = USED_LINE + RECORD + USED_LINE;
    for ( std::size_t length = 0; length < whole.size(); ++length ) {
        SCOPED_TRACE( length );
        std::istringstream is( whole.substr( 0, length ) );
        auto const read = [&] {
            InStreamFromIStream in( is );
            in.MatchLiteral( "record" );
            IP6Address address;
            in >> address;
            char buffer[5];
            in.ReadPadded( Range<char*>( buffer, buffer + 5 ) );
            in.ReadQuoted( Range<char*>( buffer, buffer + 5 ), '<', '>' );
            in.MatchLineBreak();
            in.ReadTrailingVersionLine();
        };
        EXPECT_THROW( read(), InStream::ReadFailed );
    }
}

TEST( VersionedStreamTest, ReadingAnOlderVersion ) {
    CapturedLog log;
    std::istringstream is( OLDER_STREAM );
    InStreamFromIStream in( is );
    EXPECT_EQ( StreamVersionTarget( MakeStreamVersion( 2014, 9, 3 ),
                                    MakeStreamVersion( 2014, 9, 3 ), StreamVersion() ),
               in.version );
    IP6Address address;
    in >> address;
    EXPECT_EQ( LOOPBACK, address );
    in.MatchLineBreak();
    in.ReadTrailingVersionLine();

    std::string const message =
        "Read a version line from a different build.\n"
        "  Our latest: 2017-05-25T00:00:00\n"
        "  Their line: " +
        OLDER_LINE;
    ASSERT_EQ( 2U, log.Statements().size() );
    for ( CapturedStatement const& statement : log.Statements() ) {
        EXPECT_EQ( message, statement.text );
        EXPECT_EQ( 90U, statement.level );
        EXPECT_EQ( LogName::General, statement.name );
    }
}

TEST( VersionedStreamTest, StreamNeedingANewerVersionIsRefused ) {
    CapturedLog log;
    std::istringstream is( "2017-05-25T00:00:00 2018-01-01T00:00:00 2017-05-26T00:00:00\n" );
    try {
        InStreamFromIStream in( is );
        ADD_FAILURE() << "read a stream of a newer version";
    } catch ( StreamVersionRequirementFailed const& e ) {
        EXPECT_EQ( LatestStreamVersion(), e.OurLatest() );
        EXPECT_EQ( MakeStreamVersion( 2017, 5, 26 ), e.Required() );
    }
    ASSERT_EQ( 1U, log.Statements().size() );
    EXPECT_EQ(
        "Stream version actual requirement failed. 2017-05-25T00:00:00 < 2017-05-26T00:00:00",
        log.Statements()[0].text );
    EXPECT_EQ( 10U, log.Statements()[0].level );

    // A newer build's line whose content is of a version we know reads, after a message.
    log.Clear();
    std::istringstream newer(
        "2020-01-01T00:00:00 2020-01-01T00:00:00 2014-09-04T00:00:00 whatever\n" );
    InStreamFromIStream in( newer );
    EXPECT_EQ( MakeStreamVersion( 2014, 9, 4 ), in.version.actual );
    EXPECT_TRUE( log.Contains( "Read a version line from a different build." ) );
}

TEST( VersionedStreamTest, BrokenVersionLines ) {
    struct {
        char const* text;
        char const* failure;
    } const cases[] = {
        { "", "InStream::ReadFailed" },
        { "\n", "InStream::ReadFailed" },
        { "2017-05-25T00:00:00 2017-05-25T00:00:00\n", "InStream::ReadFailed" },
        { "2017-05-25T00:00:00 2017-05-25T00:00:00 -inf",
          "InStream::ReadFailed" },  // no line break
        // A word that is no version fails in its interpreter.
        { "2017-05-25T00:00:00 2017-05-25T00:00:00 later\n",
          "InterpretAbsoluteTimeRepresentationFailed" },
        { "2017-05-25 2017-05-25 2017-02-30\n", "InvalidDate" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::istringstream is( c.text );
        try {
            InStreamFromIStream in( is );
            ADD_FAILURE() << "read a broken version line";
        } catch ( std::exception const& e ) {
            EXPECT_EQ( c.failure, UnmangleTypeInfoName( e.what() ) );
        }
    }
}

TEST( VersionedStreamTest, WritingALineForAnotherBuildIsLogged ) {
    std::ostringstream os;
    OutStreamToOStream out( os, LatestStreamVersion() );
    CapturedLog log;
    out.version.latest = MakeStreamVersion( 2018, 1, 1 );
    out.WriteTrailingVersionLine();
    ASSERT_EQ( 1U, log.Statements().size() );
    EXPECT_EQ(
        "Writing a version line for a different build; that's strange.\n"
        "  Our latest: 2017-05-25T00:00:00\n"
        "  Writing: 2018-01-01T00:00:00\n",
        log.Statements()[0].text );
    EXPECT_EQ( 90U, log.Statements()[0].level );
}

// What reading a padded field gives: its text, or "!" when the read fails.
std::string Padded( std::string const& text, std::size_t capacity ) {
    std::istringstream is( FRESH_LINE + text );
    InStreamFromIStream in( is );
    char buffer[8];
    try {
        SplitRange<char*> const field = in.ReadPadded( Range<char*>( buffer, buffer + capacity ) );
        return std::string( field.Fore().begin(), field.Fore().end() );
    } catch ( InStream::ReadFailed const& ) {
        return "!";
    }
}

TEST( VersionedStreamTest, PaddedFieldsFitTheirBuffer ) {
    struct {
        char const* text;
        std::size_t capacity;
        char const* outcome;
    } const cases[] = {
        { "   7 ", 4, "7" },  { "7 ", 4, "7" },     { "1234 ", 4, "1234" },
        { " 7 x", 4, "7" },   { "    7 ", 4, "!" },  // five characters before the separator
        { "12345 ", 4, "!" }, { "     ", 4, "!" },   // spaces only
        { "  ", 4, "!" },                            // end of stream
        { "7", 4, "!" },      { "7 ", 0, "!" },     { "7\n", 4, "!" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.outcome, Padded( c.text, c.capacity ) );
    }
}

TEST( VersionedStreamTest, WriterPrimitives ) {
    std::ostringstream os;
    OutStreamToOStream out( os, LatestStreamVersion(), OutStreamToOStream::OmitVersion() );
    out.WritePadded( Chars( "12" ), 5 );
    out.WritePadded( Chars( "12345" ), 5 );
    for ( char const* bad : { "123456", "", "1 2" } ) {
        SCOPED_TRACE( bad );
        EXPECT_THROW( out.WritePadded( Chars( bad ), 5 ), OutStream::WriteFailed );
    }
    out.WriteQuoted( Chars( "x \n\"y" ), '"', '"' );
    out.Put( 'c' );
    out.WriteRaw( "raw" );
    out.WriteLineBreak();
    out.WriteLiteral( "lit" );
    EXPECT_EQ( "   12 12345 \"x \n\"y\" craw\nlit ", os.str() );
}

TEST( VersionedStreamTest, ReaderPrimitivesRefuseMismatches ) {
    struct {
        char const* text;
        void ( *read )( InStream& );
    } const cases[] = {
        { "abd ", []( InStream& in ) { in.MatchLiteral( "abc" ); } },
        { "abc\n", []( InStream& in ) { in.MatchLiteral( "abc" ); } },
        { "ab", []( InStream& in ) { in.MatchLiteral( "abc" ); } },
        { " ", []( InStream& in ) { in.MatchLineBreak(); } },
        { "[ab] ",
          []( InStream& in ) {
              char b[3];
              in.ReadQuoted( Range<char*>( b, b + 3 ), '[', ']' );
          } },
        { "(abc) ",
          []( InStream& in ) {
              char b[3];
              in.ReadQuoted( Range<char*>( b, b + 3 ), '[', ']' );
          } },
        { "[abc]x",
          []( InStream& in ) {
              char b[3];
              in.ReadQuoted( Range<char*>( b, b + 3 ), '[', ']' );
          } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::istringstream is( FRESH_LINE + c.text );
        InStreamFromIStream in( is );
        EXPECT_THROW( c.read( in ), InStream::ReadFailed );
    }
}

TEST( VersionedStreamTest, FailedStandardStreamsThrow ) {
    std::ostringstream os;
    os.setstate( std::ios::badbit );
    EXPECT_THROW( OutStreamToOStream( os, LatestStreamVersion() ), OutStream::WriteFailed );

    std::ostringstream fine;
    OutStreamToOStream out( fine, LatestStreamVersion() );
    fine.setstate( std::ios::failbit );
    EXPECT_THROW( out.WriteLiteral( "x" ), OutStream::WriteFailed );
}

class Broken {
public:
    friend bool operator==( Broken const&, Broken const& ) { return false; }
};

OutStream& operator<<( OutStream& out, Broken const& ) {
    out.WriteLiteral( "broken" );
    return out;
}

InStream& operator>>( InStream& in, Broken& ) {
    in.MatchLiteral( "broken" );
    return in;
}

// Writes a form newer than this build knows.
class FromTheFuture {
public:
    friend bool operator==( FromTheFuture const&, FromTheFuture const& ) = default;
};

OutStream& operator<<( OutStream& out, FromTheFuture const& ) {
    out.version.actual = MakeStreamVersion( 2030, 1, 1 );
    return out;
}

InStream& operator>>( InStream& in, FromTheFuture& ) {
    return in;
}

TEST( VersionedStreamTest, RoundTripTestSupport ) {
    std::string const line = FRESH_LINE;
    // No versioned field: one stream only.
    OutStreamInStreamRoundTripTest<std::string> text( "a \"b\"" );
    EXPECT_EQ( line + ">>> " + Spaces( 19 ) + "5 \"a \"b\"\" <<< \n" + line,
               text.TestAllVersions() );
    EXPECT_TRUE( text.AllEqual() );

    // Addresses: the later form, then the earlier one, whose stream records no version.
    OutStreamInStreamRoundTripTest<IP6Address> address( LOOPBACK );
    std::string const target = "2017-05-25T00:00:00 2014-09-03T23:59:59 -inf" + Spaces( 43 ) + "\n";
    EXPECT_EQ( line + ">>> " + Spaces( 42 ) + "::1 <<< \n" + USED_LINE + target + ">>> " +
                   OLDER_STREAM.substr( 88, 39 * 4 ) + "<<< \n" + target,
               address.TestAllVersions() );
    EXPECT_TRUE( address.AllEqual() );

    OutStreamInStreamRoundTripTest<FromTheFuture> future( ( FromTheFuture() ) );
    CapturedLog log;
    EXPECT_EQ( "Version 2017-05-25T00:00:00 is required.\n", future.TestAllVersions() );

    OutStreamInStreamRoundTripTest<Broken> broken( ( Broken() ) );
    testing::internal::CaptureStderr();
    std::pair<std::string, StreamVersion> const result = broken.Test( LatestStreamVersion() );
    EXPECT_EQ( "Out/InStream round trip test failed for type (anonymous namespace)::Broken:\n" +
                   result.first + "\n",
               testing::internal::GetCapturedStderr() );
    EXPECT_EQ( line + ">>> broken <<< \n" + line, result.first );
    EXPECT_EQ( StreamVersion(), result.second );
    EXPECT_FALSE( broken.AllEqual() );
}

TEST( VersionedStreamTest, UnmangleTypeInfoName ) {
    EXPECT_EQ( "int", UnmangleTypeInfoName( "i" ) );
    EXPECT_EQ( "Foo", UnmangleTypeInfoName( "3Foo" ) );
    EXPECT_EQ( "no type name", UnmangleTypeInfoName( "no type name" ) );
    EXPECT_EQ( "", UnmangleTypeInfoName( "" ) );
    EXPECT_EQ( "StreamVersion", UnmangleTypeInfoName( typeid( StreamVersion ).name() ) );
}

}  // namespace
