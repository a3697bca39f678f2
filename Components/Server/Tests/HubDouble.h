// HubDouble.h - a hub as the server sees one: it connects over loopback from an address of its
// choice, asks for registration data with the system's codecs and reads the reply until the
// server closes the connection.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Config/ClientSettings.h"
#include "Messages/HubMessages.h"
#include "Messages/MessageIntents.h"
#include "Messages/SignedPair.h"
#include "Network/SocketAddress.h"
#include "Server/Registration/RegistrationSupport.h"
#include "Server/Tests/RegistrationTestSupport.h"

// One HubRegistrationDataMessage of a reply, reduced to what tests look at. Signed kinds keep
// their block; a setting's signed part is read back from its block, as a zone server reads it.
struct HubItem {
    // "sensor", "setting", "client status", "question", "action", "action stop", "auto update",
    // "string retry" or "terminator".
    std::string kind;
    AbsoluteTime stamp;
    bool commit = false;
    bool diff = false;
    unsigned count = 0;
    // The clear part's number of a signed kind.
    unsigned clearNumber = 0;
    KeptSignedBlock block;
    // Settings: the name and value inside the block.
    std::string name;
    ClientSetting setting;
    QueryMessage question;
    StringRetryMessage stringRetry;
    HubClientStatusMessage clientStatus;
};

struct HubReply {
    // Every HubRegistrationDataMessage in arrival order, the terminator included.
    std::vector<HubItem> items;
    // The id lists of the HubResetIDsMessages.
    std::vector<std::vector<std::uint32_t>> resetIds;
    // Any other datagram (the computer groups), whole, in arrival order.
    std::vector<Bytes> others;
    // Every datagram as it came, for tests that check the order of the kinds.
    std::vector<Bytes> datagrams;

    // The items before the terminator.
    std::vector<HubItem> Counted() const {
        std::vector<HubItem> counted;
        for ( HubItem const& item : items ) {
            if ( item.kind != "terminator" ) {
                counted.push_back( item );
            }
        }
        return counted;
    }

    std::vector<HubItem> OfKind( std::string const& kind ) const {
        std::vector<HubItem> found;
        for ( HubItem const& item : items ) {
            if ( item.kind == kind ) {
                found.push_back( item );
            }
        }
        return found;
    }

    std::vector<std::string> SettingNames() const {
        std::vector<std::string> names;
        for ( HubItem const& item : OfKind( "setting" ) ) {
            names.push_back( item.name );
        }
        return names;
    }
};

inline HubItem ToHubItem( HubRegistrationDataMessage const& message ) {
    HubItem item;
    item.stamp = message.stamp;
    item.commit = message.commitFlag;
    item.diff = message.diffFlag;
    item.count = message.count;
    if ( message.sensorFlag ) {
        item.kind = "sensor";
        item.clearNumber = message.sensor.first.ttl;
    } else if ( message.settingFlag ) {
        item.kind = "setting";
        item.clearNumber = message.setting.first.ttl;
        ClientSettingMessageSigned setting;
        ParseLabeledBlock( message.authenticatedBlock.Block(), setting );
        item.name = setting.name;
        item.setting = ClientSetting{ setting.textValue, setting.numericValue, setting.override,
                                      setting.isText };
    } else if ( message.clientStatusFlag ) {
        item.kind = "client status";
        item.clientStatus = message.clientStatus;
    } else if ( message.questionFlag ) {
        item.kind = "question";
        item.question = message.question;
    } else if ( message.actionFlag ) {
        item.kind = "action";
        item.clearNumber = message.action.first.ttl;
    } else if ( message.actionStopFlag ) {
        item.kind = "action stop";
        item.clearNumber = message.actionStop.first.ttl;
    } else if ( message.autoUpdateFlag ) {
        item.kind = "auto update";
        item.clearNumber = message.autoUpdate.first.ttl;
    } else if ( message.stringRetryFlag ) {
        item.kind = "string retry";
        item.stringRetry = message.stringRetry;
    } else {
        item.kind = "terminator";
    }
    if ( message.sensorFlag || message.settingFlag || message.actionFlag ||
         message.actionStopFlag || message.autoUpdateFlag ) {
        item.block = KeptSignedBlock( message.authenticatedBlock );
    }
    return item;
}

// The datagrams of one reply sorted into items, reset-ID lists and the rest.
inline HubReply DecodeHubReply( std::vector<Bytes> const& datagrams ) {
    HubReply reply;
    reply.datagrams = datagrams;
    MessageIntent const& control = IntendedForClientControl();
    for ( Bytes const& datagram : datagrams ) {
        auto [label, in] = SplitLabel( datagram );
        if ( label.label == LabelOf<HubRegistrationDataMessage>( control ) ) {
            // Large: the block is held in place.
            auto message = std::make_unique<HubRegistrationDataMessage>();
            FieldOperator<HypothesisProtocol_1, HubRegistrationDataMessage>::Read(
                in, HypothesisProtocol_1(), *message );
            reply.items.push_back( ToHubItem( *message ) );
        } else if ( label.label == LabelOf<HubResetIDsMessage>( control ) ) {
            HubResetIDsMessage reset;
            FieldOperator<HypothesisProtocol_1, HubResetIDsMessage>::Read(
                in, HypothesisProtocol_1(), reset );
            reply.resetIds.push_back( reset.ids );
        } else {
            reply.others.push_back( datagram );
        }
    }
    return reply;
}

// A hub at 127.0.0.<d>: each request opens a connection of its own, as the server closes it
// after every reply (or at once when it refuses the hub).
class HubDouble {
public:
    HubDouble( unsigned short serverPort, unsigned char d )
        : m_serverPort( serverPort ), m_source( "127.0.0." + std::to_string( d ) ) {}

    // The datagrams the server sent before it closed the connection; empty when it refused.
    std::vector<Bytes> RequestDatagrams( bool diff, std::uint32_t hubId ) const {
        int const fd = Connect();
        if ( fd < 0 ) {
            return {};
        }
        Bytes const datagram = LabelledDatagram( IntendedForClientControl(),
                                                 HubGetRegistrationDataMessage( diff, hubId ) );
        Bytes framed{ std::uint8_t( datagram.size() >> 8 ),
                      std::uint8_t( datagram.size() & 0xFF ) };
        framed.insert( framed.end(), datagram.begin(), datagram.end() );
        std::vector<Bytes> received;
        if ( ::send( fd, framed.data(), framed.size(), MSG_NOSIGNAL ) ==
             static_cast<ssize_t>( framed.size() ) ) {
            received = ReadDatagramsUntilClosed( fd );
        }
        ::close( fd );
        return received;
    }

    HubReply Request( bool diff, std::uint32_t hubId ) const {
        return DecodeHubReply( RequestDatagrams( diff, hubId ) );
    }

private:
    int Connect() const {
        int const fd = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
        if ( fd < 0 ) {
            return -1;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton( AF_INET, m_source.c_str(), &local.sin_addr );
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons( m_serverPort );
        ::inet_pton( AF_INET, "127.0.0.1", &server.sin_addr );
        if ( ::bind( fd, reinterpret_cast<sockaddr*>( &local ), sizeof local ) != 0 ||
             ::connect( fd, reinterpret_cast<sockaddr*>( &server ), sizeof server ) != 0 ) {
            ::close( fd );
            return -1;
        }
        return fd;
    }

    unsigned short m_serverPort;
    std::string m_source;
};
