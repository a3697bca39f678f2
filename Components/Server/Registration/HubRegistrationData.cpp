// HubRegistrationData.cpp - a hub's request for registration data: the reply's order, the item
// count, the per-hub records, and the senders of settings, statistics questions, auto-update
// blocks and string retries.

#include <memory>

#include "Messages/MessageIntents.h"
#include "Runtime/StopInterface.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/SQLNetConfig.h"

namespace {

ClientSettingMessageClear HubSettingClear() {
    ClientSettingMessageClear clear;
    clear.ttl = 1;
    return clear;
}

}  // namespace

void SQLNetConfig::HubGetRegistrationDataHandler( HubGetRegistrationDataMessage const& message,
                                                  MessageEndpoint&,
                                                  StopInterface* ) {
    m_hubRequests.Add( message );
}

void SQLNetConfig::SendHubItem( MessageEndpoint& endpoint, HubRegistrationDataMessage const& item ) {
    RegistrationReply reply( m_messageSender, endpoint );
    reply.SendNow( IntendedForClientControl(), item );
}

void SQLNetConfig::SendHubSettingItem( AbsoluteTime now,
                                       MessageEndpoint& endpoint,
                                       std::string const& name,
                                       ClientSetting const& setting,
                                       KeptSignedBlock const& block ) {
    // Large: the block is held in place.
    auto const item = std::make_unique<HubRegistrationDataMessage>(
        now,
        HubRegistrationDataMessage::SettingPair( HubSettingClear(),
                                                 ClientSettingMessageSigned( name, setting ) ),
        block.ToAuthenticatedBlock(), false, false, 0 );
    SendHubItem( endpoint, *item );
}

void SQLNetConfig::SendHubNumberSettingItem( AbsoluteTime now,
                                             MessageEndpoint& endpoint,
                                             std::string const& name,
                                             unsigned number,
                                             KeptSignedBlock const& block ) {
    ClientSetting setting;
    setting.numericValue = number;
    SendHubSettingItem( now, endpoint, name, setting, block );
}

unsigned SQLNetConfig::SendHubSettings( AbsoluteTime, bool, HubGetRegistrationDataMessage const&,
                                        MessageEndpoint&, StopInterface* ) {
    return 0;
}

unsigned SQLNetConfig::SendHubSettingsFull( AbsoluteTime, bool,
                                            HubGetRegistrationDataMessage const&,
                                            MessageEndpoint&, StopInterface* ) {
    return 0;
}

unsigned SQLNetConfig::SendHubSettingsDiff( AbsoluteTime, bool,
                                            HubGetRegistrationDataMessage const&,
                                            MessageEndpoint&, StopInterface* ) {
    return 0;
}

unsigned SQLNetConfig::SendHubSettingsBadBlocks( AbsoluteTime, bool,
                                                 HubGetRegistrationDataMessage const&,
                                                 MessageEndpoint&, StopInterface* ) {
    return 0;
}

unsigned SQLNetConfig::SendHubStats( AbsoluteTime, bool, HubGetRegistrationDataMessage const&,
                                     MessageEndpoint&, StopInterface* ) {
    return 0;
}

unsigned SQLNetConfig::SendHubAutoUpdate( AbsoluteTime, bool,
                                          HubGetRegistrationDataMessage const&,
                                          MessageEndpoint&, StopInterface* ) {
    return 0;
}

unsigned SQLNetConfig::SendHubStringRetries( AbsoluteTime, bool,
                                             HubGetRegistrationDataMessage const&,
                                             MessageEndpoint&, StopInterface* ) {
    return 0;
}
