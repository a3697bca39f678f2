// LastConnectDataTest.cpp - last-connect records per peer address and their diagnostics keys.

#include <gtest/gtest.h>

#include <sstream>

#include "Foundation/ServerDiagnosticData.h"
#include "Network/MessageEndpoint.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Server/FileChunks/LastConnectData.h"

namespace {

// A peer's connection as the recording side sees it: its send address and TLS use.
class PeerConnection : public MessageEndpoint {
public:
    PeerConnection( SocketAddress const& address, bool tls )
        : MessageEndpoint( ClientAddress( address, address ), ClientAddress() ), m_tls( tls ) {}

    void Send( Range<std::uint8_t const*> ) override {}

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    bool IsUsingTLS() const override { return m_tls; }

private:
    bool m_tls;
};

std::string TimeText( AbsoluteTime time ) {
    std::ostringstream text;
    text << time;
    return text.str();
}

std::string Value( ServerDiagnosticData const& data, std::string const& key ) {
    auto const found = data.GetValues().find( key );
    return found == data.GetValues().end() ? "<none>" : found->second.first;
}

class LastConnectDataTest : public ::testing::Test {
protected:
    Posix::ThreadModel m_threads;
    LastConnectMap m_map{ m_threads };
};

TEST_F( LastConnectDataTest, OneEntryPerPeerWithItsLatestContact ) {
    ServerDiagnosticData empty;
    AddLastConnectMapToDiagnostics( m_map, empty );
    EXPECT_EQ( empty.GetValues().size(), 1u );
    EXPECT_EQ( Value( empty, "Total Count" ), "0" );

    SocketAddress const ip4 = Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 52311 );
    SocketAddress const ip6 = Posix::MakeIP6SocketAddress( 0xfe80, 0, 0, 0, 0, 0, 0, 1, 52311 );
    RecordLastConnectData( m_map, PeerConnection( ip4, true ), AbsoluteTime( 100 ) );
    RecordLastConnectData( m_map, PeerConnection( ip4, false ), AbsoluteTime( 200 ) );
    RecordLastConnectData( m_map, PeerConnection( ip6, true ), AbsoluteTime( 300 ) );
    // An address without an IP form is kept but not shown.
    RecordLastConnectData( m_map, PeerConnection( SocketAddress(), true ), AbsoluteTime( 400 ) );
    EXPECT_EQ( m_map.Read()->size(), 3u );

    ServerDiagnosticData data;
    AddLastConnectMapToDiagnostics( m_map, data );
    EXPECT_EQ( Value( data, "10.1.2.3: Last Communication" ), TimeText( AbsoluteTime( 200 ) ) );
    EXPECT_EQ( Value( data, "10.1.2.3: Using TLS" ), "false" );
    EXPECT_EQ( Value( data, "fe80::1: Last Communication" ), TimeText( AbsoluteTime( 300 ) ) );
    EXPECT_EQ( Value( data, "fe80::1: Using TLS" ), "true" );
    EXPECT_EQ( Value( data, "Total Count" ), "2" );
    EXPECT_EQ( data.GetValues().size(), 5u );
}

TEST_F( LastConnectDataTest, NestedEntriesNameTheirOuterAddress ) {
    NestedLastConnectMap nested( m_threads );
    SocketAddress const hub = Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 52311 );
    SocketAddress const zone = Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 52311 );
    {
        auto access = nested.Write();
        ( *access )[hub][zone] = LastConnectData{ AbsoluteTime( 5 ), true };
        // Skipped with all its entries: the outer address has no text.
        ( *access )[SocketAddress()][zone] = LastConnectData{ AbsoluteTime( 6 ), false };
    }
    ServerDiagnosticData data;
    AddNestedLastConnectMapToDiagnostics( nested, data, "Hub" );
    EXPECT_EQ( Value( data, "10.0.0.9: Hub" ), "10.0.0.1" );
    EXPECT_EQ( Value( data, "10.0.0.9: Last Communication" ), TimeText( AbsoluteTime( 5 ) ) );
    EXPECT_EQ( Value( data, "10.0.0.9: Using TLS" ), "true" );
    EXPECT_EQ( Value( data, "Total Count" ), "1" );
}

}  // namespace
