// SOAPSettings.cpp - keys, defaults and bounds of the API's tunables.

#include "SOAP/Server/SOAPSettings.h"

#include <cmath>

#include "Foundation/Assertions.h"
#include "Foundation/NumericConversion.h"
#include "HTTP/HTTPParser.h"
#include "Server/Settings/SettingsCache.h"

namespace {

// Truncated toward zero, its low 32 bits taken.
std::uint32_t LowWord( double value ) {
    return static_cast<std::uint32_t>( Nearby<std::int64_t>( value ) );
}

bool IsOne( SettingsCache& settings, char const* key, double otherwise ) {
    return settings.GetNumericSettingValue( key, otherwise ) == 1;
}

}  // namespace

TimeDifference GetSOAPCacheRefreshMinimum( SettingsCache& settings ) {
    return settings.GetTimeDifferenceSettingValue( "soap_cache_refresh_min_ms", 1000,
                                                   TimeDifference( 0.001 ) );
}

std::uint32_t GetPreviewSensorLifetimeMinutes( SettingsCache& settings ) {
    std::uint32_t const minutes =
        LowWord( settings.GetNumericSettingValue( "preview_sensor_lifetime_minutes", 10 ) );
    return minutes < 2 ? 2 : minutes;
}

std::uint32_t GetPreviewSensorMaxAgeSeconds( SettingsCache& settings ) {
    std::uint32_t const seconds =
        LowWord( settings.GetNumericSettingValue( "preview_sensor_max_age_seconds", 60 ) );
    return seconds < 60 ? 60 : seconds;
}

bool GetSOAPUseNTLM( SettingsCache& settings ) {
    return IsOne( settings, "soap_enable_ntlm", 0 );
}

bool GetSOAPKeepAlive( SettingsCache& settings ) {
    return GetSOAPUseNTLM( settings ) || IsOne( settings, "soap_keep_alive", 1 );
}

bool GetSOAPUseBasicAuth( SettingsCache& settings ) {
    return IsOne( settings, "soap_enable_basic_auth", 1 );
}

std::uint32_t GetMaxPluginRuntimeSeconds( SettingsCache& settings ) {
    return Nearby<std::uint32_t>(
        settings.GetNumericSettingValue( "soap_max_plugin_run_seconds", 10 ) );
}

std::uint64_t GetMaxSOAPResponseSize( SettingsCache& settings ) {
    return Nearby<std::uint64_t>(
        settings.GetNumericSettingValue( "soap_max_response_size", 4294967295.0 ) );
}

std::uint32_t GetMaxPackageFilesPerPackage( SettingsCache& settings ) {
    return Nearby<std::uint32_t>(
        settings.GetNumericSettingValue( "max_package_files_per_package", 100 ) );
}

std::uint64_t GetMaxSOAPRequestBodySize( SettingsCache& settings ) {
    return Nearby<std::uint64_t>( settings.GetNumericSettingValue(
        "soap_max_request_body_size", static_cast<double>( HTTPParser::kDefaultMaxBodySize ) ) );
}

std::uint32_t GetMaxSOAPConnections( SettingsCache& settings ) {
    std::uint32_t const limit =
        Nearby<std::uint32_t>( settings.GetNumericSettingValue( "soap_max_connections", 4096 ) );
    return limit < 1 ? 1 : limit;
}

std::uint64_t GetSOAPHandlerTimeoutMinutes( SettingsCache& settings ) {
    double const minutes = settings.GetNumericSettingValue( "soap_handler_timeout_minutes", 60 );
    if ( std::isnan( minutes ) ) {
        return 60;
    }
    if ( minutes < 1 ) {
        return 1;
    }
    return Nearby<std::uint64_t>( minutes );
}

TimeDifference BoundPumpTimeout( SettingsCache& settings, TimeDifference timeout ) {
    TimeDifference const lower = settings.GetTimeDifferenceSettingValue( "min_pump_timeout_seconds",
                                                                         1, TimeDifference( 1 ) );
    TimeDifference const upper = settings.GetTimeDifferenceSettingValue( "max_pump_timeout_seconds",
                                                                         600, TimeDifference( 1 ) );
    TimeDifference value = timeout;
    if ( value.Seconds() > upper.Seconds() ) {
        value = upper;
    }
    if ( lower.Seconds() > value.Seconds() ) {
        value = lower;
    }
    return value;
}

SOAPStreamPumpConfig::SOAPStreamPumpConfig( std::shared_ptr<StreamPumpConfig> config )
    : m_config( std::move( config ) ) {
    KORVEL_ASSERT( m_config );
}

void SOAPStreamPumpConfig::SetInactivityTimeout( TimeDifference const& timeout ) {
    m_config->SetInactivityTimeout( BoundPumpTimeout( GetGlobalSettingsCache(), timeout ) );
}
