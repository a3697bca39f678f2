// IOCPSettings.h - the settings of the server's two completion engines, read with their defaults
// and bounds.

#pragma once

class AppConfig;
class IOCP;

// The agents' network reads the plain keys ("Concurrency", ...), the API network the same keys
// with the prefix "SOAP".
enum class IOCPNetworkKind { Agents, API };

// The nine values of IOCP::SetConcurrency, in its order.
struct IOCPSettings {
    unsigned concurrency;
    unsigned threadCount;
    unsigned threadResetInterval;
    unsigned queueCompletionTimeout;
    unsigned maxThreadCount;
    unsigned eventsPerEPollWait;
    unsigned epollWaitTimeout;
    unsigned epollWaitThreadCount;
    unsigned pendingSocketThreadCount;
};

// Reads the engine's settings for a machine of the given processor count. Each value is clamped
// to its bounds; a concurrency that comes out as 250 takes the default (the processor count, at
// least 8 for the agents and 16 for the API). The API's events per wait and wait time-out default
// to the agents' values.
IOCPSettings ReadIOCPSettings( AppConfig const& config, IOCPNetworkKind kind, unsigned processors );

// Hands the settings to the engine's SetConcurrency.
void ConfigureIOCP( IOCP& engine, IOCPSettings const& settings );
