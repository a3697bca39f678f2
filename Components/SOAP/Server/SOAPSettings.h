// SOAPSettings.h - the API's tunables read from the global settings, and the stream pump
// configuration that keeps a connection's inactivity time-out within their bounds.

#pragma once

#include <cstdint>
#include <memory>

#include "Network/StreamPump.h"
#include "Runtime/TimeDifference.h"

class SettingsCache;

// Each getter reads its setting afresh (the default when it does not exist) and converts it;
// a value that is not a number throws ConversionLostNaN where a whole number is wanted.
TimeDifference GetSOAPCacheRefreshMinimum( SettingsCache& settings );
// At least 2.
std::uint32_t GetPreviewSensorLifetimeMinutes( SettingsCache& settings );
// At least 60.
std::uint32_t GetPreviewSensorMaxAgeSeconds( SettingsCache& settings );
bool GetSOAPUseNTLM( SettingsCache& settings );
// Always on with NTLM.
bool GetSOAPKeepAlive( SettingsCache& settings );
bool GetSOAPUseBasicAuth( SettingsCache& settings );
std::uint32_t GetMaxPluginRuntimeSeconds( SettingsCache& settings );
std::uint64_t GetMaxSOAPResponseSize( SettingsCache& settings );
std::uint32_t GetMaxPackageFilesPerPackage( SettingsCache& settings );

// The work a connection may cause before it authenticates is bounded. The largest request body
// ("soap_max_request_body_size", default the HTTP parser's 64 MiB).
std::uint64_t GetMaxSOAPRequestBodySize( SettingsCache& settings );
// Handlers, and so connections, the server holds at once ("soap_max_connections", default 4096,
// at least 1).
std::uint32_t GetMaxSOAPConnections( SettingsCache& settings );
// "soap_handler_timeout_minutes", default 60: below one minute means one minute, a value that is
// not a number the default.
std::uint64_t GetSOAPHandlerTimeoutMinutes( SettingsCache& settings );

// The timeout bounded by "max_pump_timeout_seconds" (default 600) and then
// "min_pump_timeout_seconds" (default 1): the lower bound wins when the two cross.
TimeDifference BoundPumpTimeout( SettingsCache& settings, TimeDifference timeout );

// Sets the inactivity time-out of a connection's pump within the bounds of the global settings
// cache, at accept time, at the start of every request and for long plug-in runs.
class SOAPStreamPumpConfig : public StreamPumpConfig {
public:
    explicit SOAPStreamPumpConfig( std::shared_ptr<StreamPumpConfig> config );

    void SetInactivityTimeout( TimeDifference const& timeout ) override;

private:
    std::shared_ptr<StreamPumpConfig> m_config;
};
