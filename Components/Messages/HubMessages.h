// HubMessages.h - the messages a hub exchanges with the server and with the zone servers it
// feeds, with their codecs.

#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Messages/ActionMessage.h"
#include "Messages/ContentMessages.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/LabeledBlock.h"
#include "Messages/QueryMessage.h"
#include "Messages/StringHashMessage.h"
#include "Network/ClientAddress.h"
#include "Runtime/AbsoluteTime.h"

// Requests of a hub to a zone server; each has an empty body.
class HubGetChunkRequestsMessage {};

class HubGetLastReportsMessage {};

class HubGetReportsMessage {};

class HubGetStringsMessage {};

// The hub's request for registration data: all of it, or only what changed (diffFlag).
class HubGetRegistrationDataMessage {
public:
    HubGetRegistrationDataMessage() = default;

    HubGetRegistrationDataMessage( bool diffFlag_, unsigned int hubID_ )
        : diffFlag( diffFlag_ ), hubID( hubID_ ) {}

    bool diffFlag = false;
    // Drawn by the hub when it starts; the server keys its per-hub bookkeeping by it.
    std::uint32_t hubID = 0;

    friend bool operator==( HubGetRegistrationDataMessage const&,
                            HubGetRegistrationDataMessage const& ) = default;
};

// When the server last recorded an agent's registration, and the agent's addresses.
class HubClientStatusMessage {
public:
    HubClientStatusMessage() = default;

    HubClientStatusMessage( AbsoluteTime registrationTime_, ClientAddress const& address_ )
        : registrationTime( registrationTime_ ), address( address_ ) {}

    AbsoluteTime registrationTime;
    ClientAddress address;
};

// One item of a registration-data set, or the commit message that closes the set. Of its
// payload members only the one named by the first set kind flag means anything. Large: the
// authenticated block holds its bytes in place, so holders keep it on the heap.
class HubRegistrationDataMessage {
public:
    using SensorPair = std::pair<AddSensorMessageClear, AddSensorMessageSigned>;
    using SettingPair = std::pair<ClientSettingMessageClear, ClientSettingMessageSigned>;
    using ActionPair = std::pair<ActionMessageClear, ActionMessageSigned>;
    using ActionStopPair = std::pair<ActionStopMessageClear, ActionStopMessageSigned>;
    using AutoUpdatePair = std::pair<AutoUpdateMessageClear, AutoUpdateMessageSigned>;

    HubRegistrationDataMessage() = default;
    // The commit message.
    HubRegistrationDataMessage( AbsoluteTime stamp, bool diff, unsigned count );
    HubRegistrationDataMessage( AbsoluteTime stamp,
                                SensorPair const& sensor,
                                AuthenticatedBlock const& block,
                                bool commit,
                                bool diff,
                                unsigned count );
    HubRegistrationDataMessage( AbsoluteTime stamp,
                                SettingPair const& setting,
                                AuthenticatedBlock const& block,
                                bool commit,
                                bool diff,
                                unsigned count );
    HubRegistrationDataMessage( AbsoluteTime stamp,
                                ActionPair const& action,
                                AuthenticatedBlock const& block,
                                bool commit,
                                bool diff,
                                unsigned count );
    HubRegistrationDataMessage( AbsoluteTime stamp,
                                ActionStopPair const& actionStop,
                                AuthenticatedBlock const& block,
                                bool commit,
                                bool diff,
                                unsigned count );
    HubRegistrationDataMessage( AbsoluteTime stamp,
                                AutoUpdatePair const& autoUpdate,
                                AuthenticatedBlock const& block,
                                bool commit,
                                bool diff,
                                unsigned count );
    HubRegistrationDataMessage( AbsoluteTime stamp,
                                HubClientStatusMessage const& clientStatus,
                                bool commit,
                                bool diff,
                                unsigned count );
    HubRegistrationDataMessage(
        AbsoluteTime stamp, QueryMessage const& question, bool commit, bool diff, unsigned count );
    HubRegistrationDataMessage( AbsoluteTime stamp,
                                StringRetryMessage const& stringRetry,
                                bool commit,
                                bool diff,
                                unsigned count );

    bool sensorFlag = false;
    bool settingFlag = false;
    bool clientStatusFlag = false;
    bool questionFlag = false;
    bool actionFlag = false;
    bool actionStopFlag = false;
    bool autoUpdateFlag = false;
    bool stringRetryFlag = false;
    bool commitFlag = false;
    // On the commit message: the set held differences only.
    bool diffFlag = false;
    // On the commit message: how many items the set held.
    std::uint32_t count = 0;
    SensorPair sensor;
    SettingPair setting;
    HubClientStatusMessage clientStatus;
    QueryMessage question;
    ActionPair action;
    ActionStopPair actionStop;
    AutoUpdatePair autoUpdate;
    StringRetryMessage stringRetry;
    // The signed half of a signed item, labelled, with its token.
    AuthenticatedBlock authenticatedBlock;
    // Shared by every item of one set and its commit message.
    AbsoluteTime stamp;

private:
    void SetHead( AbsoluteTime stamp, bool commit, bool diff, unsigned count );
};

// Computer ids the server marked for reset since the hub's previous request.
class HubResetIDsMessage {
public:
    HubResetIDsMessage() = default;

    explicit HubResetIDsMessage( std::vector<std::uint32_t> const& ids_ ) : ids( ids_ ) {}

    std::vector<std::uint32_t> ids;
};

// A serialised Hub::SendZoneServerData: the zone servers this hub serves.
class HubSendZoneServerDataMessage {
public:
    Protobuf314Message payload;
};

#define KORVEL_HUB_CODEC( TYPE )                                                             \
    template <>                                                                              \
    struct FieldOperator<HypothesisProtocol_1, TYPE> {                                       \
        static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,            \
                                                HypothesisProtocol_1 const& protocol,        \
                                                TYPE const& message );                       \
        static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer, \
                                                     HypothesisProtocol_1 const& protocol,   \
                                                     TYPE& message );                        \
    };

// Nothing on the wire.
KORVEL_HUB_CODEC( HubGetChunkRequestsMessage )
KORVEL_HUB_CODEC( HubGetLastReportsMessage )
KORVEL_HUB_CODEC( HubGetReportsMessage )
KORVEL_HUB_CODEC( HubGetStringsMessage )
// The flag as one octet, then the hub id.
KORVEL_HUB_CODEC( HubGetRegistrationDataMessage )
// The time, then both addresses with their family codes.
KORVEL_HUB_CODEC( HubClientStatusMessage )
// A 22-octet head (stamp, ten flag octets, count), then the payload of the first set kind flag.
KORVEL_HUB_CODEC( HubRegistrationDataMessage )
// A count below MAX_DATAGRAM_ON_STREAM_SIZE, then the ids.
KORVEL_HUB_CODEC( HubResetIDsMessage )
// The payload with its length.
KORVEL_HUB_CODEC( HubSendZoneServerDataMessage )

#undef KORVEL_HUB_CODEC
