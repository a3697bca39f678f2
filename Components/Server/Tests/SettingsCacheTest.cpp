// SettingsCacheTest.cpp - the in-memory settings cache, its typed getters and its registration.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Foundation/NumericConversion.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Server/Settings/SettingsCache.h"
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
    SystemSetting hidden = Numeric( "private", 7 );  // not publicly readable, still read by the server
    m_cache.SetSetting( Numeric( "half", 2.5 ), 0, false );
    m_cache.SetSetting( Numeric( "negative", -5 ), 0, false );
    m_cache.SetSetting( Numeric( "huge", 5e9 ), 0, false );
    m_cache.SetSetting( deleted, 0, false );
    m_cache.SetSetting( hidden, 0, false );
    m_cache.SetSetting( SystemSetting::TextSetting( "text", std::string( "abc" ), Potential<std::string>() ), 0, false );
    m_cache.SetSetting( SystemSetting::NumericSetting( "defaulted", Potential<double>(), 30.0 ), 0, false );

    struct {
        char const* name;
        double number;
        unsigned whole;
    } const cases[] = {
        { "missing", 10, 10 },
        { "half", 2.5, 2 },
        { "negative", -5, 0 },
        { "huge", 5e9, 4294967295u },
        { "deleted", 10, 10 },
        { "private", 7, 7 },
        { "text", 10, 10 },
        { "defaulted", 30, 30 },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( m_cache.GetNumericSettingValue( c.name, 10 ), c.number );
        EXPECT_EQ( m_cache.GetUInt32SettingValue( c.name, 10 ), c.whole );
    }
    EXPECT_EQ( m_cache.GetUInt32SettingValue( "missing", -5 ), 0u );
    EXPECT_EQ( m_cache.GetTimeDifferenceSettingValue( "half", 10, TimeDifference( 0.001 ) ).Seconds(), 0.0025 );
    EXPECT_EQ( m_cache.GetTimeDifferenceSettingValue( "missing", 300, TimeDifference( 1 ) ).Seconds(), 300 );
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
        EXPECT_STREQ( error.what(), "SystemSettingNotFound: The requested setting was not found. nothing" );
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
