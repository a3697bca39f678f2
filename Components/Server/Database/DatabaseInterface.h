// DatabaseInterface.h - the server's entry point for the agent and peer messages that end in the
// database.

#pragma once

#include "Messages/Evidence.h"
#include "Messages/HubMessages.h"
#include "Messages/QueryMessage.h"
#include "Messages/ReportMessages.h"
#include "Messages/RingMessages.h"
#include "Messages/StringHashMessage.h"

class ControlMessagePusher;
class MessageEndpoint;
class StopInterface;

// The handlers the server's demultiplexer calls, on whatever thread delivers a message, several
// at once. The endpoint is the sending side of the message's connection; stop may be null.
class DatabaseInterface {
public:
    virtual ~DatabaseInterface() = default;

    virtual void StringHashHandler( StringHashMessage const& message,
                                    MessageEndpoint& endpoint,
                                    StopInterface* stop ) = 0;

    virtual void PrevalenceHandler( Message<Prevalence> const& message,
                                    MessageEndpoint& endpoint,
                                    StopInterface* stop ) = 0;

    virtual void ImplicationHandler( Message<Implication> const& message,
                                     MessageEndpoint& endpoint,
                                     StopInterface* stop ) = 0;

    virtual void ReportLogHandler( ReportLogMessage const& message,
                                   MessageEndpoint& endpoint,
                                   StopInterface* stop ) = 0;

    virtual void RequestNetConfigHandler( RequestNetConfigMessage const& message,
                                          MessageEndpoint& endpoint,
                                          StopInterface* stop ) = 0;

    virtual void QueryMessageHandler( QueryMessage const& message,
                                      MessageEndpoint& endpoint,
                                      StopInterface* stop ) = 0;

    virtual void LastReportHandler( LastReportMessage const& message,
                                    MessageEndpoint& endpoint,
                                    StopInterface* stop ) = 0;

    virtual void HubGetRegistrationDataHandler( HubGetRegistrationDataMessage const& message,
                                                MessageEndpoint& endpoint,
                                                StopInterface* stop ) = 0;

    virtual ControlMessagePusher& GetControlMessagePusher() = 0;
};
