// SOAPSettingsTest.cpp - defaults, conversions and bounds of the API's tunables, and the pump
// time-out kept within its bounds.

#include "SOAP/Server/SOAPSettings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Runtime/Posix/ThreadModel.h"
#include "Server/Settings/SettingsCache.h"

namespace {

class SOAPSettingsTest : public testing::Test {
protected:
    SOAPSettingsTest() : m_settings( m_threads ), m_registration( m_settings ) {}

    void Set( std::string const& name, double value ) {
        m_settings.SetSetting( SystemSetting::NumericSetting( name, value, Potential<double>() ), 0,
                               false );
    }

    Posix::ThreadModel m_threads;
    SettingsCache m_settings;
    ScopedGlobalSettingsCacheRegistration m_registration;
};

TEST_F( SOAPSettingsTest, WithNothingStoredEveryGetterGivesItsDefault ) {
    EXPECT_FALSE( GetSOAPUseNTLM( m_settings ) );
    EXPECT_TRUE( GetSOAPUseBasicAuth( m_settings ) );
    EXPECT_TRUE( GetSOAPKeepAlive( m_settings ) );
    EXPECT_EQ( GetSOAPCacheRefreshMinimum( m_settings ).Seconds(), 1.0 );
    EXPECT_EQ( GetPreviewSensorLifetimeMinutes( m_settings ), 10u );
    EXPECT_EQ( GetPreviewSensorMaxAgeSeconds( m_settings ), 60u );
    EXPECT_EQ( GetMaxPluginRuntimeSeconds( m_settings ), 10u );
    EXPECT_EQ( GetMaxSOAPResponseSize( m_settings ), 4294967295u );
    EXPECT_EQ( GetMaxPackageFilesPerPackage( m_settings ), 100u );
    EXPECT_EQ( GetMaxSOAPRequestBodySize( m_settings ), 64u * 1024 * 1024 );
    EXPECT_EQ( GetMaxSOAPConnections( m_settings ), 4096u );
    EXPECT_EQ( GetSOAPHandlerTimeoutMinutes( m_settings ), 60u );
    EXPECT_EQ( BoundPumpTimeout( m_settings, 0 ).Seconds(), 1.0 );
    EXPECT_EQ( BoundPumpTimeout( m_settings, 3600 ).Seconds(), 600.0 );
    EXPECT_EQ( BoundPumpTimeout( m_settings, 42.5 ).Seconds(), 42.5 );
}

TEST_F( SOAPSettingsTest, StoredValuesAreConvertedAndBounded ) {
    Set( "soap_enable_ntlm", 2 );
    Set( "soap_keep_alive", 0 );
    EXPECT_FALSE( GetSOAPUseNTLM( m_settings ) );
    EXPECT_FALSE( GetSOAPKeepAlive( m_settings ) );
    Set( "soap_enable_ntlm", 1 );
    EXPECT_TRUE( GetSOAPUseNTLM( m_settings ) );
    EXPECT_TRUE( GetSOAPKeepAlive( m_settings ) );

    struct {
        double stored;
        std::uint32_t lifetime;
    } const lifetimes[] = { { 1.9, 2 }, { 3.7, 3 }, { -7, 4294967289u } };

    for ( auto const& c : lifetimes ) {
        SCOPED_TRACE( c.stored );
        Set( "preview_sensor_lifetime_minutes", c.stored );
        EXPECT_EQ( GetPreviewSensorLifetimeMinutes( m_settings ), c.lifetime );
    }
    Set( "preview_sensor_max_age_seconds", 59.9 );
    EXPECT_EQ( GetPreviewSensorMaxAgeSeconds( m_settings ), 60u );
    Set( "soap_cache_refresh_min_ms", 250 );
    EXPECT_DOUBLE_EQ( GetSOAPCacheRefreshMinimum( m_settings ).Seconds(), 0.25 );
    Set( "soap_max_response_size", 1e19 );
    EXPECT_EQ( GetMaxSOAPResponseSize( m_settings ), 10000000000000000000u );

    // A handler time-out below a minute, or one that is not a number, never reclaims handlers
    // that are only briefly silent.
    struct {
        double stored;
        std::uint64_t minutes;
    } const timeouts[] = { { -5, 1 },  { 0, 1 },
                           { 0.5, 1 }, { 2.9, 2 },
                           { 90, 90 }, { std::numeric_limits<double>::quiet_NaN(), 60 } };

    for ( auto const& c : timeouts ) {
        SCOPED_TRACE( c.stored );
        Set( "soap_handler_timeout_minutes", c.stored );
        EXPECT_EQ( GetSOAPHandlerTimeoutMinutes( m_settings ), c.minutes );
    }
    Set( "soap_max_connections", 0 );
    EXPECT_EQ( GetMaxSOAPConnections( m_settings ), 1u );
}

// Records what the pump was told.
struct RecordedPumpConfig : StreamPumpConfig {
    void SetInactivityTimeout( TimeDifference const& timeout ) override { last = timeout; }

    TimeDifference last = -1;
};

TEST_F( SOAPSettingsTest, PumpTimeoutsStayWithinTheBoundsAndTheLowerOneWins ) {
    auto pump = std::make_shared<RecordedPumpConfig>();
    SOAPStreamPumpConfig config( pump );
    config.SetInactivityTimeout( 0 );
    EXPECT_EQ( pump->last.Seconds(), 1.0 );
    config.SetInactivityTimeout( 3600 );
    EXPECT_EQ( pump->last.Seconds(), 600.0 );
    Set( "min_pump_timeout_seconds", 900 );
    config.SetInactivityTimeout( 30 );
    EXPECT_EQ( pump->last.Seconds(), 900.0 );
    config.SetInactivityTimeout( 5000 );
    EXPECT_EQ( pump->last.Seconds(), 900.0 );
}

}  // namespace
