// ServerNetworkSettings.h - the tunables the server re-reads from its settings on every
// configuration refresh and publishes in its network configuration.

#pragma once

class AppConfig;
class NetworkTunables;

// Reads the keep-alive, download, chunk, connection, address-mask and API history settings, each
// clamped into its bounds, then the client-certificate settings, and stores each in the network
// configuration as one whole value, so readers on other threads see the old or the new one.
void RefreshServerNetworkSettings( AppConfig const& config, NetworkTunables& tunables );
