// ChainedMessageEndpointTest.cpp - a chained endpoint answers for the endpoint beneath it.

#include "Network/ChainedMessageEndpoint.h"

#include <gtest/gtest.h>

#include "Network/Tests/NetworkTestSupport.h"

namespace {

class RecordingEndpoint : public MessageEndpoint {
public:
    using MessageEndpoint::MessageEndpoint;

    void Send( Range<std::uint8_t const*> ) override {}

    void Shutdown() override { ++shutdowns; }

    void DisposeSocket() override { ++disposals; }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    int shutdowns = 0;
    int disposals = 0;
};

class Doubling : public ChainedMessageEndpoint {
public:
    using ChainedMessageEndpoint::ChainedMessageEndpoint;

    void Send( Range<std::uint8_t const*> ) override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }
};

TEST( ChainedMessageEndpointTest, ForwardsAddressesAndLifeCycle ) {
    ClientAddress const sender( NetworkTest::IP4Loopback( 1 ), NetworkTest::IP4Loopback( 2 ) );
    ClientAddress const first( NetworkTest::IP4Loopback( 3 ), NetworkTest::IP4Loopback( 4 ) );
    ClientAddress const second( NetworkTest::IP4Loopback( 5 ), NetworkTest::IP4Loopback( 6 ) );
    RecordingEndpoint inner( sender, ClientAddress() );
    Doubling chained( inner );

    EXPECT_EQ( &inner.GetSendAddress(), &chained.GetSendAddress() );
    chained.SetDestinationAddress( first );
    EXPECT_EQ( first, inner.GetDestinationAddress() );
    inner.SetDestinationAddress( second );
    EXPECT_EQ( second, chained.GetDestinationAddress() );
    chained.Shutdown();
    chained.DisposeSocket();
    EXPECT_EQ( 1, inner.shutdowns );
    EXPECT_EQ( 1, inner.disposals );
    EXPECT_FALSE( chained.IsUsingTLS() );
}

}  // namespace
