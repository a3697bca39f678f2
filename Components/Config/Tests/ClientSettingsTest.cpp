// ClientSettingsTest.cpp - pushed settings: readers, the wire hash and the cached getters.

#include "Config/ClientSettings.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST( ClientSettingsTest, HashMatchesKnownVectors ) {
    ClientSettings empty;
    EXPECT_EQ( 0u, empty.GetSettingsHash() );

    // 00000000 00000000 00000001 'A' 00000001
    ClientSettings numeric;
    numeric.SetSetting( "A", 1u, false );
    EXPECT_EQ( 0x0D7AA156u, numeric.GetSettingsHash() );

    // 00000001 00000001 00000000 'A' 'x'
    ClientSettings text;
    text.SetSetting( "A", std::string( "x" ), true );
    EXPECT_EQ( 0x29E8623Cu, text.GetSettingsHash() );

    ClientSettings both;
    both.SetSetting( "A", 1u, false );
    both.SetSetting( "B", std::string( "x" ), true );
    EXPECT_EQ( 0x12884E7Cu, both.GetSettingsHash() );
    EXPECT_EQ( 0x12884E7Cu, GetSettingsHash( both.GetSettings() ) );

    ClientSettings reversed;
    reversed.SetSetting( "B", std::string( "x" ), true );
    reversed.SetSetting( "A", 1u, false );
    EXPECT_EQ( 0x12884E7Cu, reversed.GetSettingsHash() );
}

TEST( ClientSettingsTest, HashJoinsNamesAndTextsWithoutLengths ) {
    ClientSettings first;
    first.SetSetting( "ab", std::string( "c" ), false );
    ClientSettings second;
    second.SetSetting( "a", std::string( "bc" ), false );
    EXPECT_EQ( first.GetSettingsHash(), second.GetSettingsHash() );
}

TEST( ClientSettingsTest, HashFollowsKindAndOverrideButNotRepeatedWrites ) {
    ClientSettings settings;
    settings.SetSetting( "Name", 7u, false );
    unsigned int numericHash = settings.GetSettingsHash();

    settings.SetSetting( "Name", ClientSetting{ "", 7, false, false } );
    EXPECT_EQ( numericHash, settings.GetSettingsHash() );

    settings.SetSetting( "Name", 7u, true );
    EXPECT_NE( numericHash, settings.GetSettingsHash() );

    // A text setting whose bytes would equal the number's still differs by its kind flags.
    settings.SetSetting( "Name", std::string( "\0\0\0\7", 4 ), false );
    EXPECT_NE( numericHash, settings.GetSettingsHash() );
}

TEST( ClientSettingsTest, ReadersLookOnlyAtPresence ) {
    ClientSettings settings;
    settings.SetSetting( "Text", std::string( "hello" ), false );
    settings.SetSetting( "Number", 100u, true );

    EXPECT_EQ( "hello", settings.GetTextValue( "Text", "d" ) );
    EXPECT_EQ( 0u, settings.GetNumericValue( "Text", 5 ) );
    EXPECT_EQ( "", settings.GetTextValue( "Number", "d" ) );
    EXPECT_EQ( 100u, settings.GetNumericValue( "Number", 5 ) );
    EXPECT_EQ( 5u, settings.GetNumericValue( "Missing", 5 ) );
    EXPECT_EQ( "d", settings.GetTextValue( "Missing", "d" ) );

    EXPECT_EQ( 59u, settings.GetNumericValueWithMax( "Number", 1, 59 ) );
    EXPECT_EQ( 59u, settings.GetNumericValueWithMax( "Missing", 70, 59 ) );
    EXPECT_EQ( 30u, settings.GetNumericValueWithMax( "Missing", 30, 59 ) );

    EXPECT_EQ( TimeDifference( 6000 ), settings.GetTimeDifferenceValue( "Number", 60, 1 ) );
    EXPECT_EQ( TimeDifference( 120 ), settings.GetTimeDifferenceValue( "Missing", 60, 2 ) );
}

TEST( ClientSettingsTest, DefaultGetterIsAskedOnEveryRead ) {
    int calls = 0;
    GetterFunc<unsigned int> defaultGetter( [&calls] {
        ++calls;
        return 9u;
    } );
    ClientSettings settings;
    EXPECT_EQ( 9u, settings.GetNumericValueWithFunc( "N", defaultGetter ) );
    settings.SetSetting( "N", 4u, false );
    EXPECT_EQ( 4u, settings.GetNumericValueWithFunc( "N", defaultGetter ) );
    EXPECT_EQ( TimeDifference( 8 ),
               settings.GetTimeDifferenceValueWithFunc( "N", 2, defaultGetter ) );
    EXPECT_EQ( 3, calls );
}

TEST( ClientSettingsCollectionTest, CachedGettersKeepTheirValueUntilRefreshed ) {
    ClientSettings settings;
    ClientSettingsCollection collection( settings );
    GetterFunc<unsigned int> defaultGetter( [] { return 11u; } );

    auto* number = collection.MakeGetter( "Number", 1u );
    auto* limited = collection.MakeGetterWithMax( "Limited", 100u, 50u );
    auto* fromDefault = collection.MakeGetter( "FromDefault", defaultGetter );
    auto* text = collection.MakeGetter( "Text", std::string( "default" ) );
    auto* interval = collection.MakeGetter( "Interval", TimeDifference( 60 ), 2u );
    auto* intervalFromDefault =
        collection.MakeGetter( "IntervalD", TimeDifference( 1 ), defaultGetter );

    EXPECT_EQ( 1u, ( *number )() );
    EXPECT_EQ( 50u, ( *limited )() );
    EXPECT_EQ( 11u, ( *fromDefault )() );
    EXPECT_EQ( "default", ( *text )() );
    EXPECT_EQ( TimeDifference( 120 ), ( *interval )() );
    EXPECT_EQ( TimeDifference( 11 ), ( *intervalFromDefault )() );

    settings.SetSetting( "Number", 2u, false );
    settings.SetSetting( "Limited", 20u, false );
    settings.SetSetting( "FromDefault", 3u, false );
    settings.SetSetting( "Text", std::string( "new" ), false );
    settings.SetSetting( "Interval", 3u, false );
    settings.SetSetting( "IntervalD", 4u, false );
    EXPECT_EQ( 1u, ( *number )() );
    EXPECT_EQ( "default", ( *text )() );
    EXPECT_EQ( TimeDifference( 120 ), ( *interval )() );

    number->Refresh();
    EXPECT_EQ( 2u, ( *number )() );
    EXPECT_EQ( 50u, ( *limited )() );

    collection.RefreshAll();
    EXPECT_EQ( 20u, ( *limited )() );
    EXPECT_EQ( 3u, ( *fromDefault )() );
    EXPECT_EQ( "new", ( *text )() );
    EXPECT_EQ( TimeDifference( 180 ), ( *interval )() );
    EXPECT_EQ( TimeDifference( 4 ), ( *intervalFromDefault )() );
}

TEST( ClientSettingsCollectionTest, ScheduledGetterAppliesDefaultsAndMaxima ) {
    ClientSettings settings;
    ClientSettingsCollection collection( settings );

    CronSchedule defaults =
        collection.MakeScheduledGetter( "Cleanup", 0, 2, DayOfWeek::Sunday ).MakeSchedule();
    EXPECT_EQ( 0u, defaults.minute );
    EXPECT_EQ( 2u, defaults.hour );
    EXPECT_EQ( 0u, defaults.dayOfWeek );

    CronSchedule clampedDefaults =
        collection.MakeScheduledGetter( "Other", 75, 30, 9u ).MakeSchedule();
    EXPECT_EQ( 59u, clampedDefaults.minute );
    EXPECT_EQ( 23u, clampedDefaults.hour );
    EXPECT_EQ( 6u, clampedDefaults.dayOfWeek );

    settings.SetSetting( "Report_minute", 61u, false );
    settings.SetSetting( "Report_hour", 30u, false );
    settings.SetSetting( "Report_day_of_week", 3u, false );
    CronScheduleGetter stored = collection.MakeScheduledGetter( "Report", 5, 1, DayOfWeek::Monday );
    CronSchedule schedule = stored.MakeSchedule();
    EXPECT_EQ( 59u, schedule.minute );
    EXPECT_EQ( 23u, schedule.hour );
    EXPECT_EQ( 3u, schedule.dayOfWeek );

    // The schedule follows the settings once the collection refreshes.
    settings.SetSetting( "Report_hour", 4u, false );
    EXPECT_EQ( 23u, stored.MakeSchedule().hour );
    collection.RefreshAll();
    EXPECT_EQ( 4u, stored.MakeSchedule().hour );
}

// Records its tag when the last getter holding it goes.
struct DeletionMark {
    std::vector<std::string>* deleted;
    std::string tag;

    ~DeletionMark() { deleted->push_back( tag ); }
};

TEST( ClientSettingsCollectionTest, RefreshesAndDeletesListsInTheirOrder ) {
    std::vector<std::string> refreshed;
    std::vector<std::string> deleted;
    {
        ClientSettings settings;
        ClientSettingsCollection collection( settings );
        auto mark = [&deleted]( std::string const& tag ) {
            return std::make_shared<DeletionMark>( &deleted, tag );
        };
        collection.AddTimeGetter( [&refreshed, m = mark( "time" )] {
            refreshed.push_back( m->tag );
            return TimeDifference( 1 );
        } );
        collection.AddStringGetter( [&refreshed, m = mark( "text" )] {
            refreshed.push_back( m->tag );
            return std::string( "x" );
        } );
        collection.AddIntGetter( [&refreshed, m = mark( "number1" )] {
            refreshed.push_back( m->tag );
            return 1u;
        } );
        collection.AddIntGetter( [&refreshed, m = mark( "number2" )] {
            refreshed.push_back( m->tag );
            return 2u;
        } );
        // Each getter computed its value once when it was made.
        EXPECT_EQ( ( std::vector<std::string>{ "time", "text", "number1", "number2" } ),
                   refreshed );
        refreshed.clear();

        collection.RefreshAll();
        EXPECT_EQ( ( std::vector<std::string>{ "number1", "number2", "text", "time" } ),
                   refreshed );
        EXPECT_TRUE( deleted.empty() );
    }
    EXPECT_EQ( ( std::vector<std::string>{ "text", "time", "number1", "number2" } ), deleted );
}

TEST( ClientSettingsCollectionTest, TextGetterReadDuringRefreshGivesWholeValues ) {
    std::string const first( 1000, 'a' );
    std::string const second( 2000, 'b' );
    ClientSettings settings;
    settings.SetSetting( "Text", first, false );
    ClientSettingsCollection collection( settings );
    CachedGetterFunc<std::string> const* getter = collection.MakeGetter( "Text", std::string() );

    std::atomic<bool> refreshing( true );
    std::atomic<int> torn( 0 );
    std::vector<std::thread> readers;
    for ( int i = 0; i < 2; ++i ) {
        readers.emplace_back( [&] {
            do {
                std::string value = ( *getter )();
                if ( value != first && value != second ) {
                    ++torn;
                }
            } while ( refreshing );
        } );
    }
    // The settings are changed and refreshed on this thread only, as the server's run loop does.
    for ( int i = 0; i < 300; ++i ) {
        settings.SetSetting( "Text", i % 2 == 0 ? second : first, false );
        collection.RefreshAll();
    }
    refreshing = false;
    for ( std::thread& reader : readers ) {
        reader.join();
    }
    EXPECT_EQ( 0, torn );
}

}  // namespace
