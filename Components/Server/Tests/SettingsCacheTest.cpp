// SettingsCacheTest.cpp - a global setting's fall-backs and equality, the in-memory settings
// cache, its typed getters and its registration.

#include "SOAP/Server/SOAPSettings.h"
#include "Server/Settings/SettingsCache.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

SystemSetting Numeric( std::string const& name, double value ) {
    return SystemSetting::NumericSetting( name, value, Potential<double>() );
}

}  // namespace

class SettingsCacheTest : public testing::Test {
protected:
    SettingsCacheTest() : m_cache( m_threads ) {}

    Posix::ThreadModel m_threads;
    SettingsCache m_cache;
};

TEST_F( SettingsCacheTest, TypedGettersFallBackForMissingDeletedAndTextSettingsAndSaturate ) {
    SystemSetting deleted = Numeric( "deleted", 9 );
    deleted.deleted_flag = true;
    SystemSetting hidden =
        Numeric( "private", 7 );  // not publicly readable, still read by the server
    m_cache.SetSetting( Numeric( "half", 2.5 ), 0, false );
    m_cache.SetSetting( Numeric( "negative", -5 ), 0, false );
    m_cache.SetSetting( Numeric( "huge", 5e9 ), 0, false );
    m_cache.SetSetting( deleted, 0, false );
    m_cache.SetSetting( hidden, 0, false );
    m_cache.SetSetting(
        SystemSetting::TextSetting( "text", std::string( "abc" ), Potential<std::string>() ), 0,
        false );
    m_cache.SetSetting( SystemSetting::NumericSetting( "defaulted", Potential<double>(), 30.0 ), 0,
                        false );

    struct {
        char const* name;
        double number;
        unsigned whole;
    } const cases[] = {
        { "missing", 10, 10 },        { "half", 2.5, 2 },      { "negative", -5, 0 },
        { "huge", 5e9, 4294967295u }, { "deleted", 10, 10 },   { "private", 7, 7 },
        { "text", 10, 10 },           { "defaulted", 30, 30 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( m_cache.GetNumericSettingValue( c.name, 10 ), c.number );
        EXPECT_EQ( m_cache.GetUInt32SettingValue( c.name, 10 ), c.whole );
    }
    EXPECT_EQ( m_cache.GetUInt32SettingValue( "missing", -5 ), 0u );
    EXPECT_EQ(
        m_cache.GetTimeDifferenceSettingValue( "half", 10, TimeDifference( 0.001 ) ).Seconds(),
        0.0025 );
    EXPECT_EQ(
        m_cache.GetTimeDifferenceSettingValue( "missing", 300, TimeDifference( 1 ) ).Seconds(),
        300 );
    EXPECT_EQ( m_cache.GetTextSettingValue( "text", "x" ), "abc" );
    EXPECT_EQ( m_cache.GetTextSettingValue( "half", "x" ), "x" );

    m_cache.SetSetting( Numeric( "nan", std::numeric_limits<double>::quiet_NaN() ), 0, false );
    EXPECT_TRUE( std::isnan( m_cache.GetNumericSettingValue( "nan", 1 ) ) );
    using LostNaN = ConversionLostNaN<unsigned, double>;
    EXPECT_THROW( m_cache.GetUInt32SettingValue( "nan", 1 ), LostNaN );
}

TEST_F( SettingsCacheTest, ReadabilityListsAndUnchangedWrites ) {
    SystemSetting stored = Numeric( "b_public", 1 );
    stored.id = 12;
    stored.public_read_flag = true;
    SystemSetting deleted = Numeric( "b_gone", 1 );
    deleted.deleted_flag = true;
    m_cache.UpdateSettings( { stored, Numeric( "bA", 2 ), deleted, Numeric( "c", 3 ) }, 0, false );

    EXPECT_TRUE( m_cache.ExistsSetting( "bA", true, true ) );
    EXPECT_FALSE( m_cache.ExistsSetting( "bA", false, false ) );
    EXPECT_FALSE( m_cache.ExistsSetting( "b_gone", true, false ) );
    EXPECT_THROW( m_cache.GetSetting( "b_gone", true ), SystemSettingNotFound );
    try {
        m_cache.GetSetting( "nothing", true );
        ADD_FAILURE();
    } catch ( SystemSettingNotFound const& error ) {
        EXPECT_STREQ( error.what(),
                      "SystemSettingNotFound: The requested setting was not found. nothing" );
    }

    std::vector<std::string> names;
    for ( SystemSetting const& s : m_cache.GetSettingsWithPrefix( "b", true ) ) {
        names.push_back( s.name );
    }
    EXPECT_EQ( names, ( std::vector<std::string>{ "bA", "b_public" } ) );  // byte order: 'A' < '_'
    ASSERT_EQ( m_cache.GetSettings( false ).size(), 1u );
    EXPECT_EQ( m_cache.GetSettings( true ).size(), 3u );

    // Equal apart from the id: the cached setting comes back, id included.
    SystemSetting same = stored;
    same.id = 0;
    EXPECT_EQ( m_cache.SetSetting( same, 0, true ).id, 12u );
}

// Intervals and batch sizes of 0 or below, and negative durations, would make busy loops and
// empty batches: the getters give their minimums instead.
TEST_F( SettingsCacheTest, IntervalsBatchSizesAndDurationsAreClampedWhereTheyAreRead ) {
    m_cache.UpdateSettings(
        { Numeric( "load_questions_interval", 0 ),
          Numeric( "process_chunk_requests_interval_in_ms", -5 ),
          Numeric( "CheckServerConnectionsInterval", 0.5 ), Numeric( "sensor_stats_batch_size", 0 ),
          Numeric( "max_download_processes_per_batch", -1 ), Numeric( "hub_id_max_age", -30 ),
          Numeric( "registration_address_count", 0 ) },
        0, false );

    struct {
        char const* name;
        double number;
        unsigned whole;
        double milliseconds;  // read as a duration in milliseconds
    } const cases[] = {
        { "load_questions_interval", 1, 1, 1 },
        { "process_chunk_requests_interval_in_ms", 1, 1, 1 },
        // A fraction stays, but not as a whole number of 0.
        { "CheckServerConnectionsInterval", 0.5, 1, 0.5 },
        { "sensor_stats_batch_size", 1, 1, 1 },
        { "max_download_processes_per_batch", 1, 1, 1 },
        { "hub_id_max_age", -30, 0, 0 },
        // Neither an interval nor a batch size: 0 may mean none.
        { "registration_address_count", 0, 0, 0 },
        // The caller's default is clamped too.
        { "missing_interval", 1, 1, 1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( m_cache.GetNumericSettingValue( c.name, 0 ), c.number );
        EXPECT_EQ( m_cache.GetUInt32SettingValue( c.name, 0 ), c.whole );
        EXPECT_DOUBLE_EQ(
            m_cache.GetTimeDifferenceSettingValue( c.name, 0u, TimeDifference( 0.001 ) ).Seconds(),
            c.milliseconds * 0.001 );
    }
    EXPECT_EQ( m_cache.GetTimeDifferenceSettingValue( "global_settings_refresh_interval_seconds",
                                                      TimeDifference( 0 ), TimeDifference( 1 ) ),
               TimeDifference( 1 ) );
    using LostNaN = ConversionLostNaN<unsigned, double>;
    EXPECT_THROW( m_cache.GetTimeDifferenceSettingValue(
                      "x", TimeDifference( std::numeric_limits<double>::quiet_NaN() ), 1.0 ),
                  LostNaN );
    EXPECT_EQ( GetSOAPCacheRefreshMinimum( m_cache ), TimeDifference( 1 ) );
}

TEST_F( SettingsCacheTest, LookupsByIdAndUpdatesOfGivenSettings ) {
    SystemSetting stored = Numeric( "stored", 3 );
    stored.id = 40;
    SystemSetting deleted = Numeric( "deleted", 1 );
    deleted.id = 41;
    deleted.deleted_flag = true;
    m_cache.UpdateSettings( { stored, deleted }, 0, false );
    // Cached without an id, so the id map stays as it was.
    m_cache.SetSetting( Numeric( "no_id", 5 ), 0, false );

    EXPECT_EQ( m_cache.GetSettingByID( 40, true ), stored );
    EXPECT_TRUE( m_cache.ExistsSettingByID( 40, true, false ) );
    EXPECT_FALSE( m_cache.ExistsSettingByID( 40, false, false ) );
    EXPECT_FALSE( m_cache.ExistsSettingByID( 41, true, false ) );
    // The base class has no backing store: nothing more is found there.
    EXPECT_FALSE( m_cache.ExistsSettingByID( 99, true, true ) );

    struct {
        unsigned id;
        char const* text;
    } const missing[] = { { 0, "0" }, { 41, "deleted" }, { 99, "99" } };

    for ( auto const& m : missing ) {
        SCOPED_TRACE( m.id );
        try {
            m_cache.GetSettingByID( m.id, true );
            ADD_FAILURE();
        } catch ( SystemSettingNotFound const& error ) {
            EXPECT_EQ(
                std::string( error.what() ),
                std::string( "SystemSettingNotFound: The requested setting was not found. " ) +
                    m.text );
        }
    }

    SystemSetting const asked = Numeric( "deleted", 8 );
    EXPECT_EQ( m_cache.GetSetting( asked, true ), asked );
    EXPECT_EQ( m_cache.GetSetting( Numeric( "stored", 8 ), true ), stored );

    std::vector<SystemSetting> settings = { Numeric( "stored", 0 ), Numeric( "deleted", 0 ),
                                            Numeric( "unknown", 0 ) };
    m_cache.GetUpdatedSettings( settings, true );
    EXPECT_EQ( settings[0], stored );
    EXPECT_EQ( settings[1], Numeric( "deleted", 0 ) );
    EXPECT_EQ( settings[2], Numeric( "unknown", 0 ) );
}

TEST_F( SettingsCacheTest, ScopedRegistrationsNestAndRestore ) {
    ClearGlobalSettingsCache();
    EXPECT_FALSE( IsGlobalSettingsCacheSet() );
    EXPECT_ASSERTION_FAILURE( GetGlobalSettingsCache(), "ptr != NULL" );
    SettingsCache inner( m_threads );
    {
        ScopedGlobalSettingsCacheRegistration outerScope( m_cache );
        EXPECT_EQ( &GetGlobalSettingsCache(), &m_cache );
        {
            ScopedGlobalSettingsCacheRegistration innerScope( inner );
            EXPECT_EQ( &GetGlobalSettingsCache(), &inner );
        }
        EXPECT_EQ( &GetGlobalSettingsCache(), &m_cache );
    }
    EXPECT_FALSE( IsGlobalSettingsCacheSet() );
}

TEST( SystemSettingTest, ValuesFallBackToDefaultsThenToTheArgument ) {
    SystemSetting const none = SystemSetting::NumericSetting( "n", {}, {} );
    EXPECT_EQ( none.GetNumber( 7 ), 7 );
    EXPECT_EQ( none.GetUnit32(), 0u );
    SystemSetting defaulted = SystemSetting::NumericSetting( "n", {}, 30.0 );
    EXPECT_EQ( defaulted.GetNumber( 7 ), 30 );
    defaulted.numericValue = 5.0;
    EXPECT_EQ( defaulted.GetNumber( 7 ), 5 );

    SystemSetting const text = SystemSetting::TextSetting( "t", {}, std::string( "d" ) );
    EXPECT_EQ( text.GetNumber( 2 ), 2 );
    EXPECT_FALSE( text.GetTextValue().Exists() );
    EXPECT_EQ( text.GetText( "x" ), "d" );
    EXPECT_EQ( defaulted.GetText( "x" ), "x" );

    for ( SystemSetting const& made : { SystemSetting(), none, text } ) {
        EXPECT_EQ( made.id, 0u );
        EXPECT_TRUE( made.server_setting_flag );
    }
}

TEST( SystemSettingTest, TheWholeNumberSaturatesAndRefusesNaN ) {
    struct {
        double value;
        unsigned whole;
    } const cases[] = {
        { -0.5, 0 },
        { 3.99, 3 },
        { 4294967295.9, 4294967295u },
        { 1e300, 4294967295u },
        { std::numeric_limits<double>::infinity(), 4294967295u },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.value );
        EXPECT_EQ( SystemSetting::NumericSetting( "n", c.value, {} ).GetUnit32(), c.whole );
    }
    using LostNaN = ConversionLostNaN<unsigned, double>;
    EXPECT_THROW(
        SystemSetting::NumericSetting( "n", std::numeric_limits<double>::quiet_NaN(), {} ).GetUnit32(),
        LostNaN );
}

TEST( SystemSettingTest, EqualityComparesEveryFieldAndNaNNeverMatches ) {
    SystemSetting const base = SystemSetting::NumericSetting( "n", 1.0, {} );
    EXPECT_EQ( base, SystemSetting::NumericSetting( "n", 1.0, {} ) );
    EXPECT_EQ( SystemSetting::NumericSetting( "n", {}, {} ),
               SystemSetting::NumericSetting( "n", {}, {} ) );

    SystemSetting otherId = base;
    otherId.id = 3;
    SystemSetting otherFlag = base;
    otherFlag.read_only_flag = true;
    SystemSetting otherType = base;
    otherType.valueType = true;
    for ( SystemSetting const& other : { otherId, otherFlag, otherType } ) {
        EXPECT_NE( base, other );
    }
    double const nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE( SystemSetting::NumericSetting( "n", nan, {} ),
               SystemSetting::NumericSetting( "n", nan, {} ) );
}
