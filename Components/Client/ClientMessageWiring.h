// ClientMessageWiring.h - which messages the agent accepts, and from whom: the handler tables of
// the registration exchange and of the client run.

#pragma once

#include <utility>

#include "Messages/AuthenticatedMessageDemultiplexer.h"

class AddNetConfigMessage;
class AddSensorMessageClear;
class AddSensorMessageSigned;
class ActionMessageClear;
class ActionMessageSigned;
class ActionStopMessageClear;
class ActionStopMessageSigned;
class ClientSettingMessageClear;
class ClientSettingMessageSigned;
class EndNetConfigMessage;
class EventValueMessageClear;
class EventValueMessageSigned;
class KeepAliveMessage;
class ProvideChunkMessage;
class QueryMessage;
class RequestChunksMessage;
class SensorHashMessage;
class ServerHashMessageClear;
class ServerHashMessageSigned;
class StringHashMessage;
class StringRetryMessage;
class ValueThresholdMessageClear;
class ValueThresholdMessageSigned;
struct Implication;
struct Prevalence;
template <typename Hypothesis>
class Message;

// The handlers of a registration reply; the registration exchange's network-configuration
// handlers implement them. Called one at a time on the registration connection's thread.
class RegistrationMessageHandlers {
public:
    virtual ~RegistrationMessageHandlers() = default;
    virtual void AddNetConfigHandler( AddNetConfigMessage const&,
                                      MessageEndpoint&,
                                      StopInterface* ) = 0;
    virtual void EndNetConfigHandler( EndNetConfigMessage const&,
                                      MessageEndpoint&,
                                      StopInterface* ) = 0;
    virtual void ClientSettingHandler( ClientSettingMessageClear const&,
                                       ClientSettingMessageSigned const&,
                                       AuthenticatedContext const& ) = 0;
    virtual void ValueThresholdHandler( ValueThresholdMessageClear const&,
                                        ValueThresholdMessageSigned const&,
                                        AuthenticatedContext const& ) = 0;
    virtual void EventValueHandler( EventValueMessageClear const&,
                                    EventValueMessageSigned const&,
                                    AuthenticatedContext const& ) = 0;
    virtual void AddSensorMessageHandler( AddSensorMessageClear const&,
                                          AddSensorMessageSigned const&,
                                          AuthenticatedContext const& ) = 0;
    virtual void ActionMessageHandler( ActionMessageClear const&,
                                       ActionMessageSigned const&,
                                       AuthenticatedContext const& ) = 0;
    virtual void ActionStopMessageHandler( ActionStopMessageClear const&,
                                           ActionStopMessageSigned const&,
                                           AuthenticatedContext const& ) = 0;
    virtual void SensorHashMessageHandler( SensorHashMessage const&,
                                           AuthenticatedContext const& ) = 0;
    virtual void QueryMessageHandler( QueryMessage const&, MessageEndpoint&, StopInterface* ) = 0;
    virtual void CorrelationMessageHandler( Message<Implication> const&,
                                            MessageEndpoint&,
                                            StopInterface* ) = 0;
    virtual void StringRetryMessageHandler( StringRetryMessage const&,
                                            MessageEndpoint&,
                                            StopInterface* ) = 0;
};

// The receivers of the client run: each only refuses the message or queues work for the main
// schedule. Called from the threads of every accepted connection at once.
class ClientMessageSchedulers {
public:
    virtual ~ClientMessageSchedulers() = default;
    virtual void SchedulePrevalence( Message<Prevalence> const&,
                                     MessageEndpoint&,
                                     StopInterface* ) = 0;
    virtual void ScheduleNodePrevalence( std::pair<unsigned, Message<Prevalence>> const&,
                                         MessageEndpoint&,
                                         StopInterface* ) = 0;
    virtual void ScheduleImplication( Message<Implication> const&,
                                      MessageEndpoint&,
                                      StopInterface* ) = 0;
    virtual void ScheduleNodeImplication( std::pair<unsigned, Message<Implication>> const&,
                                          MessageEndpoint&,
                                          StopInterface* ) = 0;
    virtual void ScheduleValueThresholdMessage( ValueThresholdMessageClear const&,
                                                ValueThresholdMessageSigned const&,
                                                AuthenticatedContext const& ) = 0;
    virtual void ScheduleEventValueMessage( EventValueMessageClear const&,
                                            EventValueMessageSigned const&,
                                            AuthenticatedContext const& ) = 0;
    virtual void ScheduleStringHashMessage( StringHashMessage const&,
                                            MessageEndpoint&,
                                            StopInterface* ) = 0;
    virtual void ScheduleStringRetryMessage( StringRetryMessage const&,
                                             MessageEndpoint&,
                                             StopInterface* ) = 0;
    virtual void ScheduleQueryMessage( QueryMessage const&, MessageEndpoint&, StopInterface* ) = 0;
    virtual void ScheduleAddSensorMessage( AddSensorMessageClear const&,
                                           AddSensorMessageSigned const&,
                                           AuthenticatedContext const& ) = 0;
    virtual void ScheduleAddNetConfigMessage( AddNetConfigMessage const&,
                                              MessageEndpoint&,
                                              StopInterface* ) = 0;
    virtual void ScheduleKeepAliveMessage( KeepAliveMessage const&,
                                           MessageEndpoint&,
                                           StopInterface* ) = 0;
    virtual void ScheduleRequestChunksMessage( RequestChunksMessage const&,
                                               MessageEndpoint&,
                                               StopInterface* ) = 0;
    virtual void ScheduleProvideChunkMessage( ProvideChunkMessage const&,
                                              MessageEndpoint&,
                                              StopInterface* ) = 0;
    virtual void ScheduleClientSettingMessage( ClientSettingMessageClear const&,
                                               ClientSettingMessageSigned const&,
                                               AuthenticatedContext const& ) = 0;
    virtual void ScheduleServerHashMessage( ServerHashMessageClear const&,
                                            ServerHashMessageSigned const&,
                                            AuthenticatedContext const& ) = 0;
    virtual void ScheduleActionMessage( ActionMessageClear const&,
                                        ActionMessageSigned const&,
                                        AuthenticatedContext const& ) = 0;
    virtual void ScheduleActionStopMessage( ActionStopMessageClear const&,
                                            ActionStopMessageSigned const&,
                                            AuthenticatedContext const& ) = 0;
};

// The registration exchange's tables: the signed bridge, the reply's plain messages and the
// signed pairs and single it takes. The handlers must outlive both demultiplexers.
void InstallRegistrationMessageHandlers( MessageDemultiplexer& plain,
                                         AuthenticatedMessageDemultiplexer& authenticated,
                                         RegistrationMessageHandlers& handlers );

// The run's tables. Address announcements from peers are taken only when
// allowAddNetConfigFromPeers (the client setting "AllowAddNetConfigMessagesFromPeersFlag ")
// is set; signed singles are not taken at all.
void InstallClientMessageHandlers( MessageDemultiplexer& plain,
                                   AuthenticatedMessageDemultiplexer& authenticated,
                                   ClientMessageSchedulers& schedulers,
                                   bool allowAddNetConfigFromPeers );
