// SensorRecordsTest.cpp - sensor and validity records: building, merging, binary and text forms.

#include "Client/Questions/SensorRecords.h"

#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/EventIdentifiers.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

AbsoluteTime Unix( double seconds ) {
    return Time_t_to_AbsoluteTime( 0 ) + TimeDifference( seconds );
}

SensorReport Report( double period, bool firstFlag ) {
    SensorReport r;
    r.sensorName = "OS";
    r.generalValue = "Linux";
    r.specificValue = "Debian";
    r.weight = 2.5;
    r.previousTime = Unix( 800 );
    r.evaluationTime = Unix( 900 );
    r.nextTime = Unix( 1000 );
    r.period = TimeDifference( period );
    r.firstFlag = firstFlag;
    r.secondFlag = true;
    return r;
}

template <typename T>
std::vector<std::uint8_t> Encode( T const& value, std::size_t size = 200 ) {
    std::vector<std::uint8_t> bytes( size );
    auto const rest = HypothesisFields::Put(
        SplitRange<std::uint8_t*>( Range<std::uint8_t*>( bytes.data(), bytes.data() + size ) ),
        value );
    bytes.resize( rest.Fore().size() );
    return bytes;
}

template <typename T>
T Decode( std::vector<std::uint8_t> const& bytes ) {
    T value;
    HypothesisFields::Get( SplitRange<std::uint8_t const*>( Range<std::uint8_t const*>(
                               bytes.data(), bytes.data() + bytes.size() ) ),
                           value );
    return value;
}

TEST( SensorRecordsTest, RecordsFromReports ) {
    struct Case {
        double period;
        bool firstFlag;
        Interval<AbsoluteTime> validity;
    } const cases[] = {
        { 100, true, { Unix( 900 ), Unix( 1300 ) } },
        { 10000, true, { Unix( 900 ), Unix( 900 + 13600 ) } },
        { 100, false, { Unix( 800 ), Unix( 900 ) } },
    };

    for ( Case const& c : cases ) {
        SensorRecord const r = GeneralSensorRecord( Report( c.period, c.firstFlag ) );
        EXPECT_EQ( c.validity, r.validity ) << c.period;
    }
    SensorRecord const general = GeneralSensorRecord( Report( 100, true ) );
    EXPECT_EQ( MakeEventID( "OS", "Linux" ), general.event );
    EXPECT_TRUE( general.general );
    EXPECT_FALSE( general.specificFlag );
    EXPECT_EQ( Unix( 1010 ), general.deadline );
    SensorRecord const specific = SpecificSensorRecord( Report( 100, true ) );
    EXPECT_EQ( MakeEventID( "OS", "Debian" ), specific.event );
    EXPECT_FALSE( specific.general );
    EXPECT_TRUE( specific.specificFlag );
}

TEST( SensorRecordsTest, EqualityMergingAndCompletion ) {
    SensorRecord a = GeneralSensorRecord( Report( 100, true ) );
    SensorRecord b = a;
    b.deadline = Unix( 5 );
    b.nextTime = Unix( 6 );
    EXPECT_EQ( a, b );
    b.weight = 9;
    b.validity = { Unix( 1 ), Unix( 2 ) };
    SensorRecord const merged = Merge( a, b );
    EXPECT_EQ( a.weight, merged.weight );
    EXPECT_EQ( b.validity, merged.validity );
    EXPECT_EQ( b.deadline, merged.deadline );
    SensorRecord const completed = Complete( a, { Unix( 3 ), Unix( 4 ) } );
    EXPECT_FALSE( completed.flag );
    EXPECT_EQ( ( Interval<AbsoluteTime>{ Unix( 3 ), Unix( 4 ) } ), completed.validity );
    EXPECT_TRUE( EmptySensorRecord( { 1, 2 } ) < EmptySensorRecord( { 1, 3 } ) );

    SensorValidityRecord x = EmptySensorValidityRecord( 7 );
    SensorValidityRecord y = x;
    x.t1 = Unix( 5 );
    y.t1 = Unix( 3 );
    x.t6 = Unix( 5 );
    y.t6 = Unix( 9 );
    y.flag = true;
    SensorValidityRecord const m = Merge( x, y );
    EXPECT_EQ( Unix( 3 ), m.t1 );
    EXPECT_EQ( Unix( 9 ), m.t6 );
    EXPECT_FALSE( m.flag );
    x.t5 = Unix( 100 );
    EXPECT_EQ( x, Complete( x, { x.t3, x.t4 } ) );
    EXPECT_EQ( Unix( 8 ), Complete( x, { Unix( 7 ), Unix( 8 ) } ).t4 );
}

TEST( SensorRecordsTest, BinaryForms ) {
    SensorRecord const r = SpecificSensorRecord( Report( 100, true ) );
    std::vector<std::uint8_t> const bytes = Encode( r );
    // Event 8, weight 8, four times, three flag octets, two times.
    ASSERT_EQ( 8u + 8 + 4 * 8 + 3 + 2 * 8, bytes.size() );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 1, 0, 1 } ),
               std::vector<std::uint8_t>( bytes.begin() + 48, bytes.begin() + 51 ) );
    SensorRecord const read = Decode<SensorRecord>( bytes );
    EXPECT_EQ( r, read );
    EXPECT_EQ( r.deadline, read.deadline );

    CapturedLog log;
    std::vector<std::uint8_t> badFlag = bytes;
    badFlag[49] = 2;
    EXPECT_ASSERTION_FAILURE( Decode<SensorRecord>( badFlag ), "flag <= 1" );
    EXPECT_ANY_THROW( Encode( r, 20 ) );

    SensorValidityRecord v = EmptySensorValidityRecord( 0xABCDEF01 );
    v.flag = true;
    v.t6 = Unix( 12345 );
    std::vector<std::uint8_t> const vBytes = Encode( v );
    ASSERT_EQ( 8u + 1 + 6 * 8, vBytes.size() );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0xAB, 0xCD, 0xEF, 0x01, 0, 0, 0, 0, 1 } ),
               std::vector<std::uint8_t>( vBytes.begin(), vBytes.begin() + 9 ) );
    SensorValidityRecord const vRead = Decode<SensorValidityRecord>( vBytes );
    EXPECT_EQ( v, vRead );
    EXPECT_EQ( v.t6, vRead.t6 );
}

TEST( SensorRecordsTest, TextFormsKeepWholeSeconds ) {
    SensorRecord r = GeneralSensorRecord( Report( 100, true ) );
    r.evaluationTime = Unix( 900.75 );
    std::ostringstream text;
    text << r;
    EXPECT_EQ( std::to_string( r.event.whatHash )
                   .insert( 0, 10 - std::to_string( r.event.whatHash ).size(), ' ' ),
               text.str().substr( 0, 10 ) );
    EXPECT_NE( std::string::npos,
               text.str().find( " 2.5 800 900 900 1300 true true false 1000 1010" ) );
    {
        CapturedLog log;
        KORVEL_LOG( 0, r );
        EXPECT_EQ( text.str(), log.AllText() );
    }

    SensorRecord read = EmptySensorRecord( { 1, 1 } );
    std::istringstream in( text.str() );
    in >> read;
    EXPECT_EQ( Unix( 900 ), read.evaluationTime ) << "the fraction is lost";
    r.evaluationTime = Unix( 900 );
    EXPECT_EQ( r, read );

    SensorRecord const before = read;
    std::istringstream badFlag( "1 2 2.5 800 900 900 1300 yes true false 1000 1010" );
    badFlag >> read;
    EXPECT_EQ( before, read );

    SensorValidityRecord v = EmptySensorValidityRecord( 7 );
    v.flag = true;
    v.t2 = Unix( 20.5 );
    std::ostringstream vText;
    vText << v;
    // Unset times are the AbsoluteTime 0, 2001-01-01.
    EXPECT_EQ( "7 true 978307200 20 978307200 978307200 978307200 978307200", vText.str() );
    SensorValidityRecord vRead;
    std::istringstream vIn( vText.str() );
    vIn >> vRead;
    EXPECT_EQ( Unix( 20 ), vRead.t2 );
    std::istringstream shortText( "7 true 0 20" );
    shortText >> vRead;
    EXPECT_EQ( Unix( 20 ), vRead.t2 );
    EXPECT_TRUE( vRead.flag );
}

}  // namespace
