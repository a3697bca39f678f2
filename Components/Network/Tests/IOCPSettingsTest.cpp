// IOCPSettingsTest.cpp - the engines' settings: defaults per network and processor count,
// bounds, and the concurrency of 250 that falls back to the default.

#include "Network/IOCPSettings.h"

#include <string>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"

namespace {

std::string Text( IOCPSettings const& s ) {
    return std::to_string( s.concurrency ) + " " + std::to_string( s.threadCount ) + " " +
           std::to_string( s.threadResetInterval ) + " " +
           std::to_string( s.queueCompletionTimeout ) + " " + std::to_string( s.maxThreadCount ) +
           " " + std::to_string( s.eventsPerEPollWait ) + " " +
           std::to_string( s.epollWaitTimeout ) + " " + std::to_string( s.epollWaitThreadCount ) +
           " " + std::to_string( s.pendingSocketThreadCount );
}

}  // namespace

TEST( IOCPSettingsTest, DefaultsBoundsAndTheReplacedConcurrency ) {
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, unsigned>> stored;
        IOCPNetworkKind kind;
        unsigned processors;
        std::string expected;
    } const cases[] = {
        { "agents on 4 processors", {}, IOCPNetworkKind::Agents, 4, "8 8 0 1000 8 100 1000 5 5" },
        { "agents on 12", {}, IOCPNetworkKind::Agents, 12, "12 12 0 1000 12 100 1000 7 7" },
        { "API on 4", {}, IOCPNetworkKind::API, 4, "16 16 14400 1000 16 100 1000 9 9" },
        // A stored 250 is taken as no setting.
        { "concurrency 250",
          { { "Concurrency", 250 } },
          IOCPNetworkKind::Agents,
          4,
          "8 8 0 1000 8 100 1000 5 5" },
        // Above the bound it is clamped to 250 and then replaced as well.
        { "concurrency 400",
          { { "Concurrency", 400 } },
          IOCPNetworkKind::Agents,
          4,
          "8 8 0 1000 8 100 1000 5 5" },
        { "below the bounds",
          { { "Concurrency", 0 },
            { "ConcurrencyThreads", 0 },
            { "QueueCompletionTimeout", 0 },
            { "NumEventsPerEPollWait", 0 },
            { "EPollWaitTimeoutInMilliseconds", 0 },
            { "NumEPollWaitThreads", 0 } },
          IOCPNetworkKind::Agents,
          4,
          "1 1 0 1 1 1 1 1 1" },
        { "above the bounds",
          { { "ConcurrencyThreads", 300 },
            { "ThreadResetInterval", 400000000 },
            { "NumEventsPerEPollWait", 20000 } },
          IOCPNetworkKind::Agents,
          4,
          "8 250 315360000 1000 8 10000 1000 126 126" },
        // The API takes the agents' events and time-out unless it has its own.
        { "API follows the agents",
          { { "NumEventsPerEPollWait", 50 },
            { "EPollWaitTimeoutInMilliseconds", 20 },
            { "SOAPConcurrency", 20 },
            { "SOAPNumSocketThreads", 3 } },
          IOCPNetworkKind::API,
          4,
          "20 20 14400 1000 20 50 20 11 3" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        MockAppConfig config;
        for ( auto const& [key, value] : c.stored ) {
            config.InternalSetNumeric( key, value );
        }
        EXPECT_EQ( Text( ReadIOCPSettings( config, c.kind, c.processors ) ), c.expected );
    }
}
