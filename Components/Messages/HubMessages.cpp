// HubMessages.cpp - codecs of the hub's messages.

#include "Messages/HubMessages.h"

#include <memory>

#include "Foundation/Assertions.h"
#include "Messages/MessageLabel.h"
#include "Messages/TimeCodecs.h"
#include "Network/DatagramLimits.h"

namespace {

using HypothesisFields::Get;
using HypothesisFields::Put;

// Flags of hub messages are single octets, not the protocol's 4-octet bools.
SplitRange<std::uint8_t*> PutFlag( SplitRange<std::uint8_t*> out, bool flag ) {
    return FieldOperator<BigEndian, std::uint8_t>::Write( out, OctetField(),
                                                          std::uint8_t( flag ? 1 : 0 ) );
}

SplitRange<std::uint8_t const*> GetFlag( SplitRange<std::uint8_t const*> in, bool& flag ) {
    std::uint8_t octet = 0;
    in = FieldOperator<BigEndian, std::uint8_t>::Read( in, OctetField(), octet );
    flag = octet != 0;
    return in;
}

// The signed half inside a block: after the block's length, a label that is stepped over
// unchecked, then the half's body. Whoever acts on the item verifies the token.
template <typename S>
void ReadSignedHalf( AuthenticatedBlock const& block, S& half ) {
    Range<std::uint8_t const*> const data = block.Block().Data();
    SplitRange<std::uint8_t const*> in(
        Range<std::uint8_t const*>( data.begin() + block.Block().LengthSize(), data.end() ) );
    SimpleMessageLabel label;
    in = in >> label;
    Get( in, HypothesisProtocol_1(), half );
}

template <typename Pair>
SplitRange<std::uint8_t const*> GetSignedPair( SplitRange<std::uint8_t const*> in,
                                               Pair& pair,
                                               AuthenticatedBlock& block ) {
    in = Get( in, HypothesisProtocol_1(), pair.first );
    in = Get( in, HypothesisProtocol_1(), block );
    ReadSignedHalf( block, pair.second );
    return in;
}

enum class Kind {
    None,
    Sensor,
    Setting,
    ClientStatus,
    Question,
    Action,
    ActionStop,
    AutoUpdate,
    StringRetry
};

// The first set kind flag decides; later ones are ignored.
Kind KindOf( HubRegistrationDataMessage const& m ) {
    if ( m.sensorFlag ) {
        return Kind::Sensor;
    }
    if ( m.settingFlag ) {
        return Kind::Setting;
    }
    if ( m.clientStatusFlag ) {
        return Kind::ClientStatus;
    }
    if ( m.questionFlag ) {
        return Kind::Question;
    }
    if ( m.actionFlag ) {
        return Kind::Action;
    }
    if ( m.actionStopFlag ) {
        return Kind::ActionStop;
    }
    if ( m.autoUpdateFlag ) {
        return Kind::AutoUpdate;
    }
    if ( m.stringRetryFlag ) {
        return Kind::StringRetry;
    }
    return Kind::None;
}

}  // namespace

// --- Registration data ---

void HubRegistrationDataMessage::SetHead( AbsoluteTime stamp_,
                                          bool commit,
                                          bool diff,
                                          unsigned count_ ) {
    stamp = stamp_;
    commitFlag = commit;
    diffFlag = diff;
    count = count_;
}

HubRegistrationDataMessage::HubRegistrationDataMessage( AbsoluteTime stamp_,
                                                        bool diff,
                                                        unsigned count_ ) {
    SetHead( stamp_, true, diff, count_ );
}

HubRegistrationDataMessage::HubRegistrationDataMessage( AbsoluteTime stamp_,
                                                        SensorPair const& sensor_,
                                                        AuthenticatedBlock const& block,
                                                        bool commit,
                                                        bool diff,
                                                        unsigned count_ )
    : sensorFlag( true ), sensor( sensor_ ), authenticatedBlock( block ) {
    SetHead( stamp_, commit, diff, count_ );
}

HubRegistrationDataMessage::HubRegistrationDataMessage( AbsoluteTime stamp_,
                                                        SettingPair const& setting_,
                                                        AuthenticatedBlock const& block,
                                                        bool commit,
                                                        bool diff,
                                                        unsigned count_ )
    : settingFlag( true ), setting( setting_ ), authenticatedBlock( block ) {
    SetHead( stamp_, commit, diff, count_ );
}

HubRegistrationDataMessage::HubRegistrationDataMessage( AbsoluteTime stamp_,
                                                        ActionPair const& action_,
                                                        AuthenticatedBlock const& block,
                                                        bool commit,
                                                        bool diff,
                                                        unsigned count_ )
    : actionFlag( true ), action( action_ ), authenticatedBlock( block ) {
    SetHead( stamp_, commit, diff, count_ );
}

HubRegistrationDataMessage::HubRegistrationDataMessage( AbsoluteTime stamp_,
                                                        ActionStopPair const& actionStop_,
                                                        AuthenticatedBlock const& block,
                                                        bool commit,
                                                        bool diff,
                                                        unsigned count_ )
    : actionStopFlag( true ), actionStop( actionStop_ ), authenticatedBlock( block ) {
    SetHead( stamp_, commit, diff, count_ );
}

HubRegistrationDataMessage::HubRegistrationDataMessage( AbsoluteTime stamp_,
                                                        AutoUpdatePair const& autoUpdate_,
                                                        AuthenticatedBlock const& block,
                                                        bool commit,
                                                        bool diff,
                                                        unsigned count_ )
    : autoUpdateFlag( true ), autoUpdate( autoUpdate_ ), authenticatedBlock( block ) {
    SetHead( stamp_, commit, diff, count_ );
}

HubRegistrationDataMessage::HubRegistrationDataMessage( AbsoluteTime stamp_,
                                                        HubClientStatusMessage const& clientStatus_,
                                                        bool commit,
                                                        bool diff,
                                                        unsigned count_ )
    : clientStatusFlag( true ), clientStatus( clientStatus_ ) {
    SetHead( stamp_, commit, diff, count_ );
}

HubRegistrationDataMessage::HubRegistrationDataMessage(
    AbsoluteTime stamp_, QueryMessage const& question_, bool commit, bool diff, unsigned count_ )
    : questionFlag( true ), question( question_ ) {
    SetHead( stamp_, commit, diff, count_ );
}

HubRegistrationDataMessage::HubRegistrationDataMessage( AbsoluteTime stamp_,
                                                        StringRetryMessage const& stringRetry_,
                                                        bool commit,
                                                        bool diff,
                                                        unsigned count_ )
    : stringRetryFlag( true ), stringRetry( stringRetry_ ) {
    SetHead( stamp_, commit, diff, count_ );
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, HubRegistrationDataMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    HubRegistrationDataMessage const& m ) {
    buffer = Put( buffer, protocol, m.stamp );
    for ( bool flag :
          { m.sensorFlag, m.settingFlag, m.clientStatusFlag, m.questionFlag, m.actionFlag,
            m.actionStopFlag, m.autoUpdateFlag, m.stringRetryFlag, m.commitFlag, m.diffFlag } ) {
        buffer = PutFlag( buffer, flag );
    }
    buffer = Put( buffer, protocol, m.count );
    switch ( KindOf( m ) ) {
    case Kind::Sensor:
        buffer = Put( buffer, protocol, m.sensor.first );
        return Put( buffer, protocol, m.authenticatedBlock );
    case Kind::Setting:
        buffer = Put( buffer, protocol, m.setting.first );
        return Put( buffer, protocol, m.authenticatedBlock );
    case Kind::ClientStatus:
        return Put( buffer, protocol, m.clientStatus );
    case Kind::Question:
        return Put( buffer, protocol, m.question );
    case Kind::Action:
        buffer = Put( buffer, protocol, m.action.first );
        return Put( buffer, protocol, m.authenticatedBlock );
    case Kind::ActionStop:
        buffer = Put( buffer, protocol, m.actionStop.first );
        return Put( buffer, protocol, m.authenticatedBlock );
    case Kind::AutoUpdate:
        buffer = Put( buffer, protocol, m.autoUpdate.first );
        return Put( buffer, protocol, m.authenticatedBlock );
    case Kind::StringRetry:
        return Put( buffer, protocol, m.stringRetry );
    case Kind::None:
        break;
    }
    return buffer;
}

SplitRange<std::uint8_t const*>
FieldOperator<HypothesisProtocol_1, HubRegistrationDataMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    HubRegistrationDataMessage& message ) {
    // The head is read into a scratch message; the result is built on the heap, being large.
    auto head = std::make_unique<HubRegistrationDataMessage>();
    HubRegistrationDataMessage& h = *head;
    buffer = Get( buffer, protocol, h.stamp );
    for ( bool* flag : { &h.sensorFlag, &h.settingFlag, &h.clientStatusFlag, &h.questionFlag,
                         &h.actionFlag, &h.actionStopFlag, &h.autoUpdateFlag, &h.stringRetryFlag,
                         &h.commitFlag, &h.diffFlag } ) {
        buffer = GetFlag( buffer, *flag );
    }
    buffer = Get( buffer, protocol, h.count );

    auto result = std::make_unique<HubRegistrationDataMessage>();
    auto block = std::make_unique<AuthenticatedBlock>();
    switch ( KindOf( h ) ) {
    case Kind::Sensor: {
        HubRegistrationDataMessage::SensorPair pair;
        buffer = GetSignedPair( buffer, pair, *block );
        *result =
            HubRegistrationDataMessage( h.stamp, pair, *block, h.commitFlag, h.diffFlag, h.count );
        break;
    }
    case Kind::Setting: {
        HubRegistrationDataMessage::SettingPair pair;
        buffer = GetSignedPair( buffer, pair, *block );
        *result =
            HubRegistrationDataMessage( h.stamp, pair, *block, h.commitFlag, h.diffFlag, h.count );
        break;
    }
    case Kind::ClientStatus: {
        HubClientStatusMessage status;
        buffer = Get( buffer, protocol, status );
        result = std::make_unique<HubRegistrationDataMessage>( h.stamp, status, h.commitFlag,
                                                               h.diffFlag, h.count );
        break;
    }
    case Kind::Question: {
        QueryMessage question;
        buffer = Get( buffer, protocol, question );
        *result =
            HubRegistrationDataMessage( h.stamp, question, h.commitFlag, h.diffFlag, h.count );
        break;
    }
    case Kind::Action: {
        HubRegistrationDataMessage::ActionPair pair;
        buffer = GetSignedPair( buffer, pair, *block );
        *result =
            HubRegistrationDataMessage( h.stamp, pair, *block, h.commitFlag, h.diffFlag, h.count );
        break;
    }
    case Kind::ActionStop: {
        HubRegistrationDataMessage::ActionStopPair pair;
        buffer = GetSignedPair( buffer, pair, *block );
        *result =
            HubRegistrationDataMessage( h.stamp, pair, *block, h.commitFlag, h.diffFlag, h.count );
        break;
    }
    case Kind::AutoUpdate: {
        HubRegistrationDataMessage::AutoUpdatePair pair;
        buffer = GetSignedPair( buffer, pair, *block );
        *result =
            HubRegistrationDataMessage( h.stamp, pair, *block, h.commitFlag, h.diffFlag, h.count );
        break;
    }
    case Kind::StringRetry: {
        StringRetryMessage retry;
        buffer = Get( buffer, protocol, retry );
        result = std::make_unique<HubRegistrationDataMessage>( h.stamp, retry, h.commitFlag,
                                                               h.diffFlag, h.count );
        break;
    }
    case Kind::None:
        if ( h.commitFlag ) {
            result = std::make_unique<HubRegistrationDataMessage>( h.stamp, h.diffFlag, h.count );
        }
        break;
    }
    message = std::move( *result );
    return buffer;
}

// --- Small messages ---

#define KORVEL_EMPTY_HUB_CODEC( TYPE )                                                         \
    SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, TYPE>::Write(                \
        SplitRange<std::uint8_t*> buffer, HypothesisProtocol_1 const&, TYPE const& ) {         \
        return buffer;                                                                         \
    }                                                                                          \
    SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, TYPE>::Read(           \
        SplitRange<std::uint8_t const*> buffer, HypothesisProtocol_1 const&, TYPE& message ) { \
        message = TYPE();                                                                      \
        return buffer;                                                                         \
    }

KORVEL_EMPTY_HUB_CODEC( HubGetChunkRequestsMessage )
KORVEL_EMPTY_HUB_CODEC( HubGetLastReportsMessage )
KORVEL_EMPTY_HUB_CODEC( HubGetReportsMessage )
KORVEL_EMPTY_HUB_CODEC( HubGetStringsMessage )

#undef KORVEL_EMPTY_HUB_CODEC

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, HubGetRegistrationDataMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    HubGetRegistrationDataMessage const& message ) {
    buffer = PutFlag( buffer, message.diffFlag );
    return Put( buffer, protocol, message.hubID );
}

SplitRange<std::uint8_t const*>
FieldOperator<HypothesisProtocol_1, HubGetRegistrationDataMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    HubGetRegistrationDataMessage& message ) {
    HubGetRegistrationDataMessage read;
    buffer = GetFlag( buffer, read.diffFlag );
    buffer = Get( buffer, protocol, read.hubID );
    message = read;
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, HubClientStatusMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    HubClientStatusMessage const& message ) {
    buffer = Put( buffer, protocol, message.registrationTime );
    WriteSocketAddress( buffer, message.address.Address() );
    WriteSocketAddress( buffer, message.address.NATAddress() );
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, HubClientStatusMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    HubClientStatusMessage& message ) {
    AbsoluteTime time;
    buffer = Get( buffer, protocol, time );
    SocketAddress const address = ReadSocketAddress( buffer );
    SocketAddress const nat = ReadSocketAddress( buffer );
    message = HubClientStatusMessage( time, ClientAddress( address, nat ) );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, HubResetIDsMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    HubResetIDsMessage const& message ) {
    buffer = Put( buffer, protocol, std::uint64_t( message.ids.size() ) );
    for ( std::uint32_t id : message.ids ) {
        buffer = Put( buffer, protocol, id );
    }
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, HubResetIDsMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    HubResetIDsMessage& message ) {
    std::uint32_t idCount = 0;
    buffer = Get( buffer, protocol, idCount );
    KORVEL_ASSERT( idCount < MAX_DATAGRAM_ON_STREAM_SIZE );
    CheckCountFitsInput( idCount, sizeof( std::uint32_t ), buffer );
    std::vector<std::uint32_t> ids( idCount );
    for ( std::uint32_t& id : ids ) {
        buffer = Get( buffer, protocol, id );
    }
    message.ids = std::move( ids );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, HubSendZoneServerDataMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    HubSendZoneServerDataMessage const& message ) {
    return Put( buffer, protocol, message.payload );
}

SplitRange<std::uint8_t const*>
FieldOperator<HypothesisProtocol_1, HubSendZoneServerDataMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    HubSendZoneServerDataMessage& message ) {
    Protobuf314Message payload;
    buffer = Get( buffer, protocol, payload );
    message.payload = std::move( payload );
    return buffer;
}
