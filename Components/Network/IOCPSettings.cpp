// IOCPSettings.cpp - the engines' settings with their defaults and bounds.

#include "Network/IOCPSettings.h"

#include <algorithm>
#include <string>

#include "Config/AppConfig.h"
#include "Network/IOCP.h"

namespace {

unsigned Bounded( AppConfig const& config,
                  std::string const& key,
                  unsigned defaultValue,
                  unsigned low,
                  unsigned high ) {
    return config.GetNumericWith( key, defaultValue ).Min( low ).Max( high ).Get();
}

}  // namespace

IOCPSettings ReadIOCPSettings( AppConfig const& config,
                               IOCPNetworkKind kind,
                               unsigned processors ) {
    bool const api = kind == IOCPNetworkKind::API;
    std::string const prefix = api ? "SOAP" : "";
    IOCPSettings s{};
    unsigned const defaultConcurrency = std::max( processors, api ? 16u : 8u );
    s.concurrency = Bounded( config, prefix + "Concurrency", defaultConcurrency, 1, 250 );
    if ( s.concurrency == 250 ) {
        s.concurrency = defaultConcurrency;
    }
    s.threadCount = Bounded( config, prefix + "ConcurrencyThreads", s.concurrency, 1, 250 );
    s.maxThreadCount = Bounded( config, prefix + "MaxConcurrencyThreads", s.concurrency, 1, 250 );
    s.threadResetInterval =
        Bounded( config, prefix + "ThreadResetInterval", api ? 14400 : 0, 0, 315360000 );
    s.queueCompletionTimeout =
        Bounded( config, prefix + "QueueCompletionTimeout", 1000, 1, 1000000 );
    unsigned const agentsEvents = Bounded( config, "NumEventsPerEPollWait", 100, 1, 10000 );
    unsigned const agentsTimeout =
        Bounded( config, "EPollWaitTimeoutInMilliseconds", 1000, 1, 1000000 );
    s.eventsPerEPollWait =
        api ? Bounded( config, "SOAPNumEventsPerEPollWait", agentsEvents, 1, 10000 ) : agentsEvents;
    s.epollWaitTimeout =
        api ? Bounded( config, "SOAPEPollWaitTimeoutInMilliseconds", agentsTimeout, 1, 1000000 )
            : agentsTimeout;
    unsigned const backEndThreads = ( s.threadCount + 2 ) / 2;
    s.epollWaitThreadCount =
        Bounded( config, prefix + "NumEPollWaitThreads", backEndThreads, 1, 1000000 );
    s.pendingSocketThreadCount =
        Bounded( config, prefix + "NumSocketThreads", backEndThreads, 1, 1000000 );
    return s;
}

void ConfigureIOCP( IOCP& engine, IOCPSettings const& s ) {
    engine.SetConcurrency( s.concurrency, s.threadCount, s.threadResetInterval,
                           s.queueCompletionTimeout, s.maxThreadCount, s.eventsPerEPollWait,
                           s.epollWaitTimeout, s.epollWaitThreadCount, s.pendingSocketThreadCount );
}
