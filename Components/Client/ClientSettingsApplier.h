// ClientSettingsApplier.h - how a server-sent client setting and the local one combine, and the
// applier that copies the agent's tunables into its network model and switches its logging.

#pragma once

#include <cstdint>
#include <string>

class AppConfig;
class BufferedLogOutput;
class NetworkConfig;
class NetworkTunables;

// The server's override, else the local value, else the server's default, else defaultValue.
// Every one of them is moved into [minimum, maximum]: an override is bounded like a local value,
// so a server cannot set a zero send size or a zero receive time-out.
unsigned GetClientSetting( AppConfig const& settings,
                           NetworkConfig& config,
                           std::string const& key,
                           unsigned defaultValue,
                           unsigned minimum,
                           unsigned maximum );

// The same precedence for a text, without bounds.
std::string GetClientSetting( AppConfig const& settings,
                              NetworkConfig& config,
                              std::string const& key,
                              std::string const& defaultValue );

// The local DisableClientLogging setting (default false).
bool IsClientLoggingDisabled( AppConfig const& settings );

// The space available to an unprivileged user on the volume that holds the folder; 0 when the
// query fails.
std::uint64_t GetAvailableSpace( std::string const& folder );

// The chunk-cache limit in bytes: the smaller of the configured limit and the percentage cap of
// the whole MiB available, but at least the configured floor.
std::uint64_t GetChunkCacheLimit( NetworkTunables const& tunables );
std::uint64_t GetHotChunkCacheLimit( NetworkTunables const& tunables );

// Applies the agent's settings. Keeps, for the life of the process, the logging state and the
// two log filter texts it applied last, so that it only writes what changed. Main thread only.
class ClientSettingsApplier {
public:
    // Reads every setting again on each call. The network configuration and the log output may
    // be null; without a network configuration only the first-call initialisation happens.
    void Apply( AppConfig& settings,
                NetworkConfig* config,
                BufferedLogOutput* logOutput,
                std::string const& configFolder );

private:
    bool m_initialised = false;
    bool m_loggingDisabled = false;
    std::string m_bufferFilter;
    std::string m_continuousFilter;
};
