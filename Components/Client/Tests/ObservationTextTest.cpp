// ObservationTextTest.cpp - the plain and versioned text forms of the observation store.

#include "Client/Questions/ObservationText.h"

#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Client/Tests/QuestionTestStreams.h"

namespace {

using I = Interval<AbsoluteTime>;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

ObservationLongevity const MONTH{ { TimeDifference( 2592000 ), TimeDifference( 2678400 ) },
                                  { MAX, MAX } };

I Span( double a, double b ) {
    return I{ AbsoluteTime( a ), AbsoluteTime( b ) };
}

ObservationReport HostReport() {
    ObservationReport report( 1, HashedString( 3409330187u, "Computer Name" ), MONTH, false );
    report.observations.push_back( Observation{
        Span( 100000000, 100000000 ), Span( 99996400, 100003600 ), { { 1444486565u, 1 } } } );
    report.strings.insert( ObservedValue{ HashedString( 1444486565u, "Host-A" ), {} } );
    return report;
}

ObservationHistoryCollection HostCollection() {
    ObservationHistoryCollection c;
    ObservationReport report = HostReport();
    c.InsertBySwapping( report );
    return c;
}

TEST( ObservationTextTest, PlainFormOfTheWorkedExample ) {
    ASSERT_EQ( 1444486565u, HashedString::HashWithCaseFlag( "Host-A", true ) );
    std::string const expected =
        "1\n"
        "3409330187 Computer%20Name\n"
        "2592000 2678400 18446744073709551615 18446744073709551615\n"
        "1\n"
        "100000000 100000000 99996400 100003600\n"
        "1\n"
        "1444486565 1\n"
        "\n"
        "\n"
        "1\n"
        "100000000 100000000 \n"
        "1\n"
        "100000000 100000000 \n"
        "1\n"
        "1444486565 Host-A \n"
        "1\n"
        "100000000 100000000 \n"
        "\n"
        "\n";
    ObservationHistoryCollection const c = HostCollection();
    EXPECT_EQ( expected, PlainText( c ) );

    ObservationHistoryCollection read;
    std::istringstream in( expected );
    in >> read;
    EXPECT_EQ( c, read );
    EXPECT_EQ( ( std::vector<EventID>{ { 3409330187u, 1444486565u } } ), read.Events().items() );
    EXPECT_EQ( c.NextCleaning(), read.NextCleaning() );
}

TEST( ObservationTextTest, EmptyForms ) {
    EXPECT_EQ( "0\n", PlainText( ObservationHistoryCollection() ) );
    EXPECT_EQ( std::string( 19, ' ' ) + "0 { \n} \n",
               VersionedText( ObservationHistoryCollection() ) );
    EXPECT_EQ( "0\n", PlainText( HashedStringSet() ) );
}

TEST( ObservationTextTest, PlainReadingNormalisesAndKeepsAwkwardTexts ) {
    // Observations out of time order, a repeated value hash and a text with a blank and a '%'.
    std::string const text =
        "1\n"
        "7 s\n"
        "10 20 0 0\n"
        "2\n"
        "300.5 300.5 0 600\n"
        "2\n5 1\n5 1\n\n"
        "100 100 0 600\n"
        "1\n6 1\n\n"
        "\n"
        "1\n100 300.5 \n"
        "1\n100 300.5 \n"
        "2\n"
        "5 a%20b%25 \n1\n100 300.5 \n"
        "6 six \n1\n100 100 \n"
        "\n\n";
    ObservationHistoryCollection c;
    std::istringstream in( text );
    in >> c;
    ASSERT_FALSE( in.fail() );
    ObservationHistory const& h = c.Histories().begin()->second;
    ASSERT_EQ( 2u, h.observations.size() );
    EXPECT_EQ( AbsoluteTime( 100 ), h.observations[0].observed.start );
    EXPECT_EQ( ( ObservationValues{ { 5, 2.0 } } ), h.observations[1].values );
    EXPECT_EQ( "a b%", FindObservedValue( c, EventID{ 7, 5 } )->value.String() );

    // Written again: in order, merged, and the half second kept.
    std::string const again = PlainText( c );
    EXPECT_NE( std::string::npos, again.find( "5 a%20b%25 \n" ) );
    EXPECT_NE( std::string::npos, again.find( "300.5 300.5 0 600\n1\n5 2\n" ) );
}

TEST( ObservationTextTest, PlainTextCutShortChangesNothing ) {
    std::string const full = PlainText( HostCollection() );
    ObservationHistoryCollection target = HostCollection();
    ObservationReport other( 1, HashedString( 9, "other" ), MONTH, false );
    other.observations.push_back( Observation{ Span( 5, 5 ), Span( 0, 10 ), {} } );
    target.InsertBySwapping( other );
    ObservationHistoryCollection const before = target;
    for ( std::size_t cut : { full.size() / 3, full.size() / 2, full.size() - 25 } ) {
        std::istringstream in( full.substr( 0, cut ) );
        in >> target;
        EXPECT_TRUE( in.fail() ) << cut;
        EXPECT_EQ( before, target ) << cut;
    }
}

TEST( ObservationTextTest, VersionedFormRoundTripsToTheSecond ) {
    ObservationHistoryCollection c = HostCollection();
    std::string const text = VersionedText( c );
    std::string const pad20 = std::string( 19, ' ' );
    EXPECT_EQ( 0u, text.find( pad20 + "1 { \n( 3409330187 " ) );
    EXPECT_NE( std::string::npos,
               text.find( "(      +30d00h00m00s ...      +31d00h00m00s ) ( 18446744073709551615 "
                          "... 18446744073709551615 ) " ) );
    EXPECT_NE( std::string::npos,
               text.find( "( 2004-03-03T09:46:40 ... 2004-03-03T09:46:40 ) ( 2004-03-03T08:46:40 "
                          "... 2004-03-03T10:46:40 ) " ) );
    EXPECT_NE( std::string::npos, text.find( "1444486565 +1.0000000000000000e+000 \n} \n\n} \n" ) );
    EXPECT_NE( std::string::npos,
               text.find( "( 1444486565 " + std::string( 19, ' ' ) + "6 \"Host-A\" => " ) );
    EXPECT_EQ( "\n) \n} \n", text.substr( text.size() - 7 ) );

    ObservationHistoryCollection read;
    StringInStream in( text );
    in >> read;
    EXPECT_TRUE( in.AtEnd() );
    EXPECT_EQ( c, read );

    // A fraction of a second does not survive.
    ObservationHistoryCollection fractional;
    ObservationReport report = HostReport();
    report.observations[0].observed = Span( 100000000.5, 100000000.5 );
    fractional.InsertBySwapping( report );
    StringInStream fractionalIn( VersionedText( fractional ) );
    fractionalIn >> read;
    EXPECT_EQ( AbsoluteTime( 100000000 ),
               MostRecentObservation( read, 3409330187u )->observed.start );
}

TEST( ObservationTextTest, VersionedFailuresChangeNothing ) {
    std::string const text = VersionedText( HostCollection() );
    ObservationHistoryCollection const before;

    struct Case {
        std::string text;
        char const* why;
    } const cases[] = {
        { text.substr( 0, text.size() / 2 ), "cut short" },
        { std::string( text ).replace( text.find( "=>" ), 2, "->" ), "wrong literal" },
        { std::string( text ).replace( text.find( "3409330187" ), 10, "9999999999" ),
          "hash above 32 bits" },
        { std::string( text ).replace( text.find( "2004" ), 4, "20x4" ), "bad time" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.why );
        ObservationHistoryCollection target;
        StringInStream in( c.text );
        EXPECT_ANY_THROW( in >> target );
        EXPECT_EQ( before, target );
    }
}

}  // namespace
