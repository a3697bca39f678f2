// HubContentSenders.cpp - the questions, actions, action stops, sensors and computer groups of a
// hub reply, each sent as the loaders signed it for agents.

#include "Runtime/StopInterface.h"
#include "Server/Registration/SQLNetConfig.h"

unsigned SQLNetConfig::SendHubSensors( AbsoluteTime, bool, HubGetRegistrationDataMessage const&,
                                       MessageEndpoint&, StopInterface* ) {
    return 0;
}

unsigned SQLNetConfig::SendHubQuestions( AbsoluteTime, bool, HubGetRegistrationDataMessage const&,
                                         MessageEndpoint&, StopInterface* ) {
    return 0;
}

unsigned SQLNetConfig::SendHubActions( AbsoluteTime, bool, HubGetRegistrationDataMessage const&,
                                       MessageEndpoint&, StopInterface* ) {
    return 0;
}

unsigned SQLNetConfig::SendHubActionStops( AbsoluteTime, bool,
                                           HubGetRegistrationDataMessage const&, MessageEndpoint&,
                                           StopInterface* ) {
    return 0;
}

void SQLNetConfig::SendHubGroupDefinitions( AbsoluteTime, bool,
                                            HubGetRegistrationDataMessage const&, MessageEndpoint&,
                                            StopInterface* ) {}
