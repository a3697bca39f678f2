// ClientMessageWiring.cpp - the handler tables of the registration exchange and the client run.

#include "Client/ClientMessageWiring.h"

#include "Messages/ActionMessage.h"
#include "Messages/ChunkMessages.h"
#include "Messages/ContentMessages.h"
#include "Messages/Evidence.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/QueryMessage.h"
#include "Messages/ReportMessages.h"
#include "Messages/RingMessages.h"
#include "Messages/SensorHashSet.h"
#include "Messages/SignedPair.h"
#include "Messages/StringHashMessage.h"

namespace {

template <typename M, typename H>
void InstallPlain( MessageDemultiplexer& plain,
                   MessageIntent const& intent,
                   H& handlers,
                   void ( H::*handler )( M const&, MessageEndpoint&, StopInterface* ) ) {
    plain.InstallHandler<HypothesisProtocol_1, M>(
        HypothesisProtocol_1(), intent,
        [&handlers, handler]( M const& message, MessageEndpoint& endpoint, StopInterface* stop ) {
            ( handlers.*handler )( message, endpoint, stop );
        } );
}

// Both parts of every signed pair are labelled for client control.
template <typename C, typename S, typename H>
void InstallPair( AuthenticatedMessageDemultiplexer& authenticated,
                  H& handlers,
                  void ( H::*handler )( C const&, S const&, AuthenticatedContext const& ) ) {
    authenticated.InstallHandler<HypothesisProtocol_1, C, S>(
        HypothesisProtocol_1(), IntendedForClientControl(), IntendedForClientControl(),
        [&handlers, handler]( C const& clear, S const& signedPart,
                              AuthenticatedContext const& context ) {
            ( handlers.*handler )( clear, signedPart, context );
        } );
}

}  // namespace

void InstallRegistrationMessageHandlers( MessageDemultiplexer& plain,
                                         AuthenticatedMessageDemultiplexer& authenticated,
                                         RegistrationMessageHandlers& handlers ) {
    using H = RegistrationMessageHandlers;
    ConnectToUpstreamDemultiplexer( plain, HypothesisProtocol_1(),
                                    IntendedForVerificationFromServer(), authenticated );
    InstallPlain( plain, IntendedForClientControl(), handlers, &H::AddNetConfigHandler );
    InstallPlain( plain, IntendedForClientControl(), handlers, &H::EndNetConfigHandler );
    InstallPair( authenticated, handlers, &H::ClientSettingHandler );
    InstallPair( authenticated, handlers, &H::ValueThresholdHandler );
    InstallPair( authenticated, handlers, &H::EventValueHandler );
    InstallPair( authenticated, handlers, &H::AddSensorMessageHandler );
    InstallPair( authenticated, handlers, &H::ActionMessageHandler );
    InstallPair( authenticated, handlers, &H::ActionStopMessageHandler );
    authenticated.InstallHandler<HypothesisProtocol_1, SensorHashMessage>(
        HypothesisProtocol_1(), IntendedForClientControl(),
        [&handlers]( SensorHashMessage const& message, AuthenticatedContext const& context ) {
            handlers.SensorHashMessageHandler( message, context );
        } );
    InstallPlain( plain, IntendedForClientControl(), handlers, &H::QueryMessageHandler );
    InstallPlain( plain, IntendedForHypothesisTesting(), handlers, &H::CorrelationMessageHandler );
    InstallPlain( plain, IntendedForClientControl(), handlers, &H::StringRetryMessageHandler );
}

void InstallClientMessageHandlers( MessageDemultiplexer& plain,
                                   AuthenticatedMessageDemultiplexer& authenticated,
                                   ClientMessageSchedulers& schedulers,
                                   bool allowAddNetConfigFromPeers ) {
    using S = ClientMessageSchedulers;
    ConnectToUpstreamDemultiplexer( plain, HypothesisProtocol_1(),
                                    IntendedForVerificationFromServer(), authenticated );
    InstallPlain( plain, IntendedForHypothesisTesting(), schedulers, &S::SchedulePrevalence );
    InstallPlain( plain, IntendedForHypothesisTesting(), schedulers, &S::ScheduleNodePrevalence );
    InstallPlain( plain, IntendedForHypothesisTesting(), schedulers, &S::ScheduleImplication );
    InstallPlain( plain, IntendedForHypothesisTesting(), schedulers, &S::ScheduleNodeImplication );
    InstallPair( authenticated, schedulers, &S::ScheduleValueThresholdMessage );
    InstallPair( authenticated, schedulers, &S::ScheduleEventValueMessage );
    InstallPlain( plain, IntendedForClientControl(), schedulers, &S::ScheduleStringHashMessage );
    InstallPlain( plain, IntendedForClientControl(), schedulers, &S::ScheduleStringRetryMessage );
    InstallPlain( plain, IntendedForClientControl(), schedulers, &S::ScheduleQueryMessage );
    InstallPair( authenticated, schedulers, &S::ScheduleAddSensorMessage );
    if ( allowAddNetConfigFromPeers ) {
        InstallPlain( plain, IntendedForClientControl(), schedulers,
                      &S::ScheduleAddNetConfigMessage );
    }
    InstallPlain( plain, IntendedForClientControl(), schedulers, &S::ScheduleKeepAliveMessage );
    InstallPlain( plain, IntendedForClientControl(), schedulers, &S::ScheduleRequestChunksMessage );
    InstallPlain( plain, IntendedForClientControl(), schedulers, &S::ScheduleProvideChunkMessage );
    InstallPair( authenticated, schedulers, &S::ScheduleClientSettingMessage );
    InstallPair( authenticated, schedulers, &S::ScheduleServerHashMessage );
    InstallPair( authenticated, schedulers, &S::ScheduleActionMessage );
    InstallPair( authenticated, schedulers, &S::ScheduleActionStopMessage );
}
