// ConfigurationRefresh.h - the running client's periodic refresh: the log threshold, a reset when
// the server's database epoch moves, settings re-applied and client state saved at intervals.

#pragma once

#include "Runtime/MonotonicTime.h"

class AppConfig;
class Clock;
class NetworkConfig;
class StopInterface;

// What the refresh needs of the rest of the agent; the service wires these to its own objects,
// tests to fakes.
class ConfigurationRefreshServices {
public:
    virtual ~ConfigurationRefreshServices() = default;
    // Brings the protocol network configuration up to date with the network configuration.
    virtual void UpdateProtocolNetworkConfig() = 0;
    // Records the server-name script and the registration count in the status records.
    virtual void SetServerNameScriptAndRegistrationCount() = 0;
    // Applies the client settings and switches the sensor quarantine from them.
    virtual void ApplyClientSettings() = 0;
    virtual void CheckDNS( StopInterface& runStop ) = 0;
    // Saves the node state, saves and cleans the string reporter, saves the volume controls.
    virtual void SaveClientState() = 0;
    virtual void SaveEventValues() = 0;
    // Gives the sensor environment the node's client address and records the peer information.
    virtual void SavePeerInfo() = 0;
};

// The refresh's schedule: settings are applied at most once per SetSettingsIntervalInSeconds and
// the client state saved at most once per SaveClientStateIntervalInSeconds, each counted from the
// last time it was done. Main thread only; exceptions from the services pass to the caller.
class ConfigurationRefresh {
public:
    // Both intervals count from now (the start of a client run).
    void Restart( MonotonicTime now );

    // With no network configuration only the log threshold is set. A changed database epoch
    // requests stop on runStop and ends the call before anything else is done.
    void Refresh( AppConfig& settings,
                  NetworkConfig* config,
                  Clock const& clock,
                  StopInterface& runStop,
                  ConfigurationRefreshServices& services );

private:
    MonotonicTime m_lastApply;
    MonotonicTime m_lastSave;
};
