// ReceivedMessageSchedule.cpp - the receivers of the client run and the work items they queue.

#include "Client/ReceivedMessageSchedule.h"

#include <algorithm>
#include <memory>

#include "Client/Downloads/DownloadManager.h"
#include "Client/KeepAliveCheck.h"
#include "Client/NetworkConfigHandlers.h"
#include "Client/Questions/MessageLogLines.h"
#include "Client/Questions/NodeProcessingContext.h"
#include "Client/Questions/ValueSystem.h"
#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"
#include "Messages/ChunkMessages.h"
#include "Messages/HypothesisMessageText.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/ReportMessages.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/Pseudorandomizer.h"
#include "Topology/ControlSending.h"
#include "Topology/NetworkConfig.h"

namespace {

char const* Flag( bool value ) {
    return value ? "true" : "false";
}

// Runs the body unless the schedule is being emptied; a failure is logged with the item's name.
template <typename Body>
MainWorkSchedule::Work WorkItem( char const* name, Body body ) {
    return [name, body = std::move( body )]( WorkEvent const& event ) mutable {
        if ( event.flushing ) {
            return WorkReply();
        }
        try {
            body();
        } catch ( ... ) {
            KORVEL_LOG( 0, "Error in " << name << ": " << WhatOfCaughtException() << std::endl );
        }
        return WorkReply();
    };
}

// Runs the body on every event, flushing ones included, and returns the work it asks for; a
// failure is logged with the item's name.
template <typename Body>
MainWorkSchedule::Work ReplyingWorkItem( char const* name, Body body ) {
    return [name, body = std::move( body )]( WorkEvent const& event ) mutable {
        try {
            return body( event );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Error in " << name << ": " << WhatOfCaughtException() << std::endl );
        }
        return WorkReply();
    };
}

}  // namespace

ReceivedMessageSchedule::ReceivedMessageSchedule( MainWorkSchedule& schedule,
                                                  NetworkConfig& config,
                                                  ValueSystem& values,
                                                  ControlMessageDoor& door,
                                                  ReportMessageDoor& reports,
                                                  NodeMessageServices& services,
                                                  NetworkConfigHandlers* handlers )
    : m_schedule( schedule ),
      m_config( config ),
      m_values( values ),
      m_door( door ),
      m_reports( reports ),
      m_services( services ),
      m_handlers( handlers ) {}

void ReceivedMessageSchedule::Admit( bool count,
                                     unsigned level,
                                     char const* line,
                                     char const* blockedText ) {
    if ( count ) {
        TheActivityCounters().Increment( ActivityCounters::ControlsReceived );
    }
    KORVEL_LOG( level, line << std::endl );
    if ( m_schedule.IsBlocked() ) {
        KORVEL_LOG( 10, blockedText << std::endl );
        throw SendingIsBlockedException();
    }
}

template <typename Work>
void ReceivedMessageSchedule::Push( Work work, double priority ) {
    m_schedule.Push( MainWorkSchedule::Work( std::move( work ) ), priority );
}

template <typename C>
void ReceivedMessageSchedule::ForwardSigned( C const& clear, AuthenticatedBlock const& block ) {
    KORVEL_LOG( 40, "Sending authenticated block to control address to peer only" << std::endl );
    HypothesisProtocol_1 const protocol;
    SignedPairRelay<C> const relay(
        LabeledField<HypothesisProtocol_1, C>{ IntendedForClientControl(), protocol, clear },
        DataReferenceWrapper<AuthenticatedBlock const>{ block } );
    bool dropped = false;
    SendControl( m_door, m_config, IntendedForVerificationFromServer(), relay, true, &dropped,
                 false );
}

// Hypothesis messages: queued for the node processing.

namespace {

// Descendants bound the follow-up messages a hypothesis may spawn, and every node that receives
// it may spawn them; a peer's larger count would multiply traffic across the ring, so such a
// message is logged and dropped.
constexpr std::uint32_t MAX_DESCENDANTS = 10000;

template <typename T>
bool TooManyDescendants( Message<T> const& message, char const* which ) {
    if ( message.descendants <= MAX_DESCENDANTS ) {
        return false;
    }
    KORVEL_LOG(
        0, "ALERT: Descendants (" << which << ") over 10000.  msg = " << message << std::endl );
    return true;
}

}  // namespace

// Hypotheses of either kind: counted, refused above the descendants bound, then processed at
// the first node (undirected) or the node they name.
template <typename T>
void ReceivedMessageSchedule::ScheduleUndirected( Message<T> const& message ) {
    TheActivityCounters().Increment( ActivityCounters::HypothesesReceived );
    if ( TooManyDescendants( message, "received undirected" ) ) {
        return;
    }
    Admit( false, 40, "Schedule Undirected Hypothesis Message", "SUHM: Sending is Blocked" );
    Push( ReplyingWorkItem( "ProcessHypothesisAtFirstNode",
                            [this, message]( WorkEvent const& event ) {
                                return m_services.ProcessHypothesis( event, message, std::nullopt );
                            } ),
          NodePriority::BACKGROUND );
}

template <typename T>
void ReceivedMessageSchedule::ScheduleDirected( std::pair<unsigned, Message<T>> const& message ) {
    TheActivityCounters().Increment( ActivityCounters::HypothesesReceived );
    if ( TooManyDescendants( message.second, "received" ) ) {
        return;
    }
    if ( m_schedule.IsBlocked() ) {
        KORVEL_LOG( 10, "SDHM: Sending is Blocked" << std::endl );
        throw SendingIsBlockedException();
    }
    Push( ReplyingWorkItem( "ProcessHypothesisAtSpecifiedNode",
                            [this, message]( WorkEvent const& event ) {
                                return m_services.ProcessHypothesis( event, message.second,
                                                                     message.first );
                            } ),
          NodePriority::BACKGROUND );
}

void ReceivedMessageSchedule::SchedulePrevalence( Message<Prevalence> const& message,
                                                  MessageEndpoint&,
                                                  StopInterface* ) {
    ScheduleUndirected( message );
}

void ReceivedMessageSchedule::ScheduleNodePrevalence(
    std::pair<unsigned, Message<Prevalence>> const& message, MessageEndpoint&, StopInterface* ) {
    ScheduleDirected( message );
}

void ReceivedMessageSchedule::ScheduleImplication( Message<Implication> const& message,
                                                   MessageEndpoint&,
                                                   StopInterface* ) {
    ScheduleUndirected( message );
}

void ReceivedMessageSchedule::ScheduleNodeImplication(
    std::pair<unsigned, Message<Implication>> const& message, MessageEndpoint&, StopInterface* ) {
    ScheduleDirected( message );
}

// Control messages: applied at the node and passed along the chain when they say so.

template <>
bool ReceivedMessageSchedule::ApplyControl( StringHashMessage& message ) {
    KORVEL_LOG( 40, "Recv StringHash: " << message << std::endl );
    m_services.ProcessStringReport( message );
    return false;
}

template <>
bool ReceivedMessageSchedule::ApplyControl( StringRetryMessage& message ) {
    KORVEL_LOG( 40, "Recv StringRetry: " << message << std::endl );
    message.ttl = std::min( message.ttl, HopLimit( m_config.GetGlobalNodeCount() ) );
    if ( message.ttl == 0 ) {
        return false;
    }
    --message.ttl;
    return !m_services.HasNodes() || m_services.ProcessStringRetry( message );
}

template <>
bool ReceivedMessageSchedule::ApplyAuthenticated(
    std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned>& pair ) {
    return ApplyControlMessage( m_values, pair );
}

template <>
bool ReceivedMessageSchedule::ApplyAuthenticated(
    std::pair<EventValueMessageClear, EventValueMessageSigned>& pair ) {
    return ApplyControlMessage( m_values, pair );
}

namespace {

template <typename T>
void PushControl( MainWorkSchedule& schedule,
                  T const& message,
                  std::function<bool( T& )> apply,
                  std::function<void( T const& )> forward ) {
    schedule.Push(
        [message, apply, forward]( WorkEvent const& event ) {
            if ( event.flushing ) {
                KORVEL_LOG(
                    0, "Quitting... Control Message DROPPED. Message: " << message << std::endl );
            }
            KORVEL_LOG( 40, "Process Control Message" << std::endl );
            T copy = message;
            if ( event.flushing ) {
                return WorkReply();
            }
            try {
                if ( apply( copy ) ) {
                    KORVEL_LOG( 40, "Sending control TO PEER ONLY" << copy << std::endl );
                    forward( copy );
                }
            } catch ( ... ) {
                KORVEL_LOG( 0, "Exception thrown processing Control. Message DROPPED."
                                   << WhatOfCaughtException() << std::endl );
            }
            return WorkReply();
        },
        NodePriority::CONTROL );
}

template <typename T>
void ScheduleControl( MainWorkSchedule& schedule,
                      T const& message,
                      std::function<bool( T& )> apply,
                      std::function<void( T const& )> forward ) {
    TheActivityCounters().Increment( ActivityCounters::ControlsReceived );
    KORVEL_LOG( 40, "Schedule Control Message" << std::endl );
    if ( schedule.IsBlocked() ) {
        KORVEL_LOG( 10, "SCM: Sending is Blocked" << std::endl );
        throw SendingIsBlockedException();
    }
    PushControl( schedule, message, std::move( apply ), std::move( forward ) );
}

template <typename C, typename S>
void ScheduleAuthenticatedControl(
    MainWorkSchedule& schedule,
    std::pair<C, S> const& pair,
    AuthenticatedBlock const& block,
    std::function<bool( std::pair<C, S>& )> apply,
    std::function<void( C const&, AuthenticatedBlock const& )> forward ) {
    TheActivityCounters().Increment( ActivityCounters::ControlsReceived );
    KORVEL_LOG( 40, "Schedule Authenticated Control Message" << std::endl );
    if ( schedule.IsBlocked() ) {
        KORVEL_LOG( 10, "SACM: Sending is Blocked" << std::endl );
        throw SendingIsBlockedException();
    }
    auto const kept = std::make_shared<AuthenticatedBlock const>( block );
    schedule.Push(
        [pair, kept, apply, forward]( WorkEvent const& event ) {
            if ( event.flushing ) {
                KORVEL_LOG( 0, "Quitting... Authenticated Control Message DROPPED. Message: "
                                   << pair << std::endl );
            }
            KORVEL_LOG( 40, "Process Authenticated Control Message" << std::endl );
            std::pair<C, S> copy = pair;
            if ( event.flushing ) {
                return WorkReply();
            }
            try {
                if ( apply( copy ) ) {
                    forward( copy.first, *kept );
                }
            } catch ( ... ) {
                KORVEL_LOG( 0, "Exception thrown processing AuthenticatedControl. Message DROPPED."
                                   << WhatOfCaughtException() << std::endl );
            }
            return WorkReply();
        },
        NodePriority::CONTROL );
}

}  // namespace

void ReceivedMessageSchedule::ScheduleStringHashMessage( StringHashMessage const& message,
                                                         MessageEndpoint&,
                                                         StopInterface* ) {
    ScheduleControl<StringHashMessage>(
        m_schedule, message, [this]( StringHashMessage& m ) { return ApplyControl( m ); },
        []( StringHashMessage const& ) {} );
}

void ReceivedMessageSchedule::ScheduleStringRetryMessage( StringRetryMessage const& message,
                                                          MessageEndpoint&,
                                                          StopInterface* ) {
    ScheduleControl<StringRetryMessage>( m_schedule, message, ApplyStringRetry(),
                                         ForwardStringRetry() );
}

std::function<bool( StringRetryMessage& )> ReceivedMessageSchedule::ApplyStringRetry() {
    return [this]( StringRetryMessage& m ) { return ApplyControl( m ); };
}

std::function<void( StringRetryMessage const& )> ReceivedMessageSchedule::ForwardStringRetry() {
    return [this]( StringRetryMessage const& m ) {
        SendControl( m_door, m_config, HypothesisProtocol_1(), IntendedForClientControl(), m, true,
                     nullptr, false );
    };
}

void ReceivedMessageSchedule::ScheduleValueThresholdMessage(
    ValueThresholdMessageClear const& clear,
    ValueThresholdMessageSigned const& signedPart,
    AuthenticatedContext const& context ) {
    using Pair = std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned>;
    ScheduleAuthenticatedControl<ValueThresholdMessageClear, ValueThresholdMessageSigned>(
        m_schedule, Pair( clear, signedPart ), context.block,
        [this]( Pair& p ) { return ApplyAuthenticated( p ); },
        [this]( ValueThresholdMessageClear const& c, AuthenticatedBlock const& b ) {
            ForwardSigned( c, b );
        } );
}

void ReceivedMessageSchedule::ScheduleEventValueMessage( EventValueMessageClear const& clear,
                                                         EventValueMessageSigned const& signedPart,
                                                         AuthenticatedContext const& context ) {
    using Pair = std::pair<EventValueMessageClear, EventValueMessageSigned>;
    ScheduleAuthenticatedControl<EventValueMessageClear, EventValueMessageSigned>(
        m_schedule, Pair( clear, signedPart ), context.block,
        [this]( Pair& p ) { return ApplyAuthenticated( p ); },
        [this]( EventValueMessageClear const& c, AuthenticatedBlock const& b ) {
            ForwardSigned( c, b );
        } );
}

// Single messages of the run.

void ReceivedMessageSchedule::ScheduleQueryMessage( QueryMessage const& message,
                                                    MessageEndpoint&,
                                                    StopInterface* ) {
    Admit( true, 40, "Schedule Query Message", "SQM: Sending is Blocked" );
    PushQuery( message,
               message.Empty() ? NodePriority::EMPTY_QUESTION_OR_CHUNK : NodePriority::CONTROL );
}

void ReceivedMessageSchedule::ScheduleAddSensorMessage( AddSensorMessageClear const& clear,
                                                        AddSensorMessageSigned const& signedPart,
                                                        AuthenticatedContext const& context ) {
    Admit( true, 40, "Schedule AddSensor Message", "SASM: Sending is Blocked" );
    PushAddSensor( { clear, signedPart }, context.block, false );
}

void ReceivedMessageSchedule::PushQuery( QueryMessage const& question, double priority ) {
    Push( WorkItem( "ProcessQueryMessage",
                    [this, question] { m_services.ProcessQueryMessage( question ); } ),
          priority );
}

void ReceivedMessageSchedule::PushAddSensor(
    std::pair<AddSensorMessageClear, AddSensorMessageSigned> const& pair,
    AuthenticatedBlock const& block,
    bool fromServer ) {
    auto const kept = std::make_shared<AuthenticatedBlock const>( block );
    Push( WorkItem( "ProcessAddSensorMessage",
                    [this, pair, kept, fromServer] {
                        AddSensorMessageSigned const& sensor = pair.second;
                        if ( !fromServer && IsOutdatedSensor( sensor ) ) {
                            KORVEL_LOG( 10, "Sensor " << sensor.name
                                                      << " from a peer was replaced since by the "
                                                         "server's; dropped"
                                                      << std::endl );
                            return;
                        }
                        auto copy = pair;
                        bool const forward = m_services.AddSensor( copy );
                        if ( pair.first.ttl != 0 ) {
                            NoteSensorApplied( sensor, fromServer );
                        }
                        if ( forward ) {
                            ForwardSigned( copy.first, *kept );
                        }
                    } ),
          NodePriority::BACKGROUND );
}

namespace {

// What one sensor keeps of its replaced contents, and how many sensors are followed.
constexpr std::size_t MAX_OUTDATED_CONTENTS = 8;
constexpr std::size_t MAX_FOLLOWED_SENSORS = 100000;

// Adds the content as the newest, once, within the bound.
void Remember( std::vector<std::uint32_t>& contents, std::uint32_t content ) {
    contents.erase( std::remove( contents.begin(), contents.end(), content ), contents.end() );
    if ( contents.size() == MAX_OUTDATED_CONTENTS ) {
        contents.erase( contents.begin() );
    }
    contents.push_back( content );
}

}  // namespace

bool ReceivedMessageSchedule::IsOutdatedSensor( AddSensorMessageSigned const& sensor ) const {
    auto const found = m_sensorVersions.find( sensor.nameHash );
    if ( found == m_sensorVersions.end() ) {
        return false;
    }
    std::vector<std::uint32_t> const& outdated = found->second.outdated;
    return std::find( outdated.begin(), outdated.end(), sensor.contentHash ) != outdated.end();
}

void ReceivedMessageSchedule::NoteSensorApplied( AddSensorMessageSigned const& sensor,
                                                 bool fromServer ) {
    if ( sensor.nameHash == 0 && sensor.contentHash == 0 ) {
        return;  // a deletion: no content of its own
    }
    auto found = m_sensorVersions.find( sensor.nameHash );
    if ( found == m_sensorVersions.end() ) {
        if ( m_sensorVersions.size() < MAX_FOLLOWED_SENSORS ) {
            m_sensorVersions[sensor.nameHash].current = sensor.contentHash;
        }
        return;
    }
    SensorVersions& versions = found->second;
    std::uint32_t const content = sensor.contentHash;
    if ( fromServer ) {
        // Whatever this node held before its server's definition is older than it.
        versions.replacedByPeers.push_back( versions.current );
        for ( std::uint32_t const held : versions.replacedByPeers ) {
            if ( held != content ) {
                Remember( versions.outdated, held );
            }
        }
        versions.replacedByPeers.clear();
        versions.outdated.erase(
            std::remove( versions.outdated.begin(), versions.outdated.end(), content ),
            versions.outdated.end() );
    } else if ( versions.current != content ) {
        Remember( versions.replacedByPeers, versions.current );
    }
    versions.current = content;
}

void ReceivedMessageSchedule::ScheduleAddNetConfigMessage( AddNetConfigMessage const& message,
                                                           MessageEndpoint&,
                                                           StopInterface* ) {
    Admit( true, 40, "Schedule AddNetConfig Message", "SANCM: Sending is Blocked" );
    Push( WorkItem( "ProcessAddNetConfigMessage",
                    [this, message] {
                        if ( m_handlers != nullptr ) {
                            m_handlers->AddNetConfigHandler( message );
                        }
                    } ),
          NodePriority::BACKGROUND );
}

void ReceivedMessageSchedule::ScheduleKeepAliveMessage( KeepAliveMessage const& message,
                                                        MessageEndpoint&,
                                                        StopInterface* ) {
    Admit( true, 60, "Schedule KeepAlive Message", "SKAM: Sending is Blocked" );
    Push( WorkItem( "ProcessKeepAliveMessage", [this, message] { ProcessKeepAlive( message ); } ),
          NodePriority::KEEP_ALIVE );
}

void ReceivedMessageSchedule::ProcessKeepAlive( KeepAliveMessage const& message ) {
    KORVEL_LOG( 60, "Recv keepalive"
                        << " ttl=" << message.ttl << " InitialTTL=" << message.initialTTL
                        << " HopsPerReport=" << message.hopsPerReport
                        << " HopsFromLeader=" << message.hopsFromLeader
                        << " ReverseFlag=" << Flag( message.reverseFlag ) << std::endl );
    std::uint32_t const travelled = message.initialTTL - message.ttl;
    if ( message.hopsPerReport == 0 || travelled % message.hopsPerReport == 0 ) {
        try {
            KORVEL_LOG( 40, "Reporting " << message << std::endl );
            SendReport( m_reports, m_config, HypothesisProtocol_1(),
                        IntendedForHypothesisReporting(), message );
        } catch ( ... ) {
            KORVEL_LOG( 0, "failed to report Keep alive... message DROPPED" << std::endl );
        }
    }
    if ( message.hopsFromLeader != 0 ) {
        KeepAliveState& state = TheKeepAliveState();
        ( message.reverseFlag ? state.hopsFromLeaderInFront : state.hopsFromLeaderBehind ) =
            message.hopsFromLeader + 1;
    }
}

std::uint32_t ReceivedMessageSchedule::HopsFromLeaderBehind() const {
    return TheKeepAliveState().hopsFromLeaderBehind;
}

std::uint32_t ReceivedMessageSchedule::HopsFromLeaderInFront() const {
    return TheKeepAliveState().hopsFromLeaderInFront;
}

void ReceivedMessageSchedule::ScheduleRequestChunksMessage( RequestChunksMessage const& message,
                                                            MessageEndpoint&,
                                                            StopInterface* ) {
    KORVEL_LOG( 40, "Schedule RequestChunks Message " << message << std::endl );
    if ( m_schedule.IsBlocked() ) {
        KORVEL_LOG( 10, "SRCM: Sending is Blocked" << std::endl );
        throw SendingIsBlockedException();
    }
    Push( WorkItem( "ProcessRequestChunksMessage",
                    [this, message] {
                        if ( m_downloads != nullptr ) {
                            m_downloads->ProcessRequestChunks( message );
                        } else {
                            m_services.ProcessRequestChunks( message );
                        }
                    } ),
          NodePriority::EMPTY_QUESTION_OR_CHUNK );
}

void ReceivedMessageSchedule::ScheduleProvideChunkMessage( ProvideChunkMessage const& message,
                                                           MessageEndpoint&,
                                                           StopInterface* ) {
    KORVEL_LOG( 40, "Schedule ProvideChunk Message " << message << std::endl );
    if ( m_schedule.IsBlocked() ) {
        KORVEL_LOG( 10, "SPCM: Sending is Blocked" << std::endl );
        throw SendingIsBlockedException();
    }
    Push( WorkItem( "ProcessProvideChunkMessage",
                    [this, message] {
                        if ( m_downloads != nullptr ) {
                            m_downloads->ProcessProvideChunk( message );
                        } else {
                            m_services.ProcessProvideChunk( message );
                        }
                    } ),
          NodePriority::EMPTY_QUESTION_OR_CHUNK );
}

void ReceivedMessageSchedule::ScheduleClientSettingMessage(
    ClientSettingMessageClear const& clear,
    ClientSettingMessageSigned const& setting,
    AuthenticatedContext const& context ) {
    Admit( true, 60, "Schedule ClientSettingMessage", "SCSM: Sending is Blocked" );
    auto const block = std::make_shared<AuthenticatedBlock const>( context.block );
    Push( WorkItem(
              "ProcessClientSettingMessage",
              [this, clear, setting, block] { ProcessClientSetting( clear, setting, *block ); } ),
          NodePriority::SETTING_OR_STOP );
}

void ReceivedMessageSchedule::ProcessClientSetting( ClientSettingMessageClear const& clear,
                                                    ClientSettingMessageSigned const& setting,
                                                    AuthenticatedBlock const& block ) {
    KORVEL_LOG( 60, DescribeReceivedSetting( clear, setting ) << std::endl );
    // These signed blocks never expire: relayed by a peer, a captured rejection or reset would
    // stop or reset every agent, so they count only in the node's own registration.
    if ( IsRegistrationOnlySetting( setting.name ) ) {
        KORVEL_LOG( 0, "Setting " << setting.name
                                  << " is taken only from the server's registration reply; "
                                     "dropped"
                                  << std::endl );
        return;
    }
    ClientSetting const value{ setting.textValue, setting.numericValue, setting.override,
                               setting.isText };
    switch ( m_config.StoreRelayedServerSetting( setting.name, value, MAX_PUSHED_SETTINGS ) ) {
    case NetworkConfig::RelayedSetting::Stored:
        break;
    case NetworkConfig::RelayedSetting::Outdated:
        KORVEL_LOG( 10, "Setting " << setting.name
                                   << " from a peer was replaced since by the server's; dropped"
                                   << std::endl );
        return;
    case NetworkConfig::RelayedSetting::TooMany:
        KORVEL_LOG(
            0, "Too many pushed settings; setting " << setting.name << " dropped" << std::endl );
        return;
    }
    if ( clear.ttl != 0 ) {
        ClientSettingMessageClear forwarded = clear;
        --forwarded.ttl;
        ForwardSigned( forwarded, block );
    }
}

void ReceivedMessageSchedule::ScheduleServerHashMessage( ServerHashMessageClear const&,
                                                         ServerHashMessageSigned const& signedPart,
                                                         AuthenticatedContext const& ) {
    Admit( true, 60, "Schedule ServerHashMessage", "SHSHM: Sending is Blocked" );
    Push( WorkItem( "ProcessServerHashMessage",
                    [this, signedPart] { ProcessServerHash( signedPart ); } ),
          NodePriority::SETTING_OR_STOP );
}

void ReceivedMessageSchedule::ProcessServerHash( ServerHashMessageSigned const& m ) {
    KORVEL_LOG( 60, "Recv ServerHashMessage "
                        << " epoch=" << m.epochHash << " settings=" << m.settingsHash
                        << " values=" << m.valuesHash << " highqid=" << m.highestQuestionID
                        << " highaid=" << m.highestActionID << " highasid=" << m.highestActionStopID
                        << " sensors=" << m.sensorsHash << std::endl );
    if ( !ServerHashDiffers( m ) ) {
        return;
    }
    // The signed hashes carry no time, so a peer can replay a stale message at will: it forces
    // at most one registration a minute, and one arriving sooner is judged again when the minute
    // is up, against what that registration brought.
    MonotonicTime const now = m_config.GetClock().NowMonotonic();
    if ( !m_lastHashRegistration || now - *m_lastHashRegistration >= MIN_HASH_REGISTRATION_GAP ) {
        KORVEL_LOG( 10, "Forcing Registration" << std::endl );
        m_config.ForceRegistration();
        m_lastHashRegistration = now;
        return;
    }
    bool const waiting = m_deferredHash.has_value();
    m_deferredHash = m;
    if ( waiting ) {
        return;
    }
    TimeDifference const wait = *m_lastHashRegistration + MIN_HASH_REGISTRATION_GAP - now;
    KORVEL_LOG( 10, "ServerHash: registration forced less than a minute ago; judged again in "
                        << wait.Seconds() << " s" << std::endl );
    // Also run while the schedule is emptied, so that nothing is left waiting.
    m_schedule.PushAfter( wait,
                          ReplyingWorkItem( "ProcessServerHashMessage",
                                            [this]( WorkEvent const& event ) {
                                                ServerHashMessageSigned const deferred =
                                                    *m_deferredHash;
                                                m_deferredHash.reset();
                                                if ( !event.flushing ) {
                                                    ProcessServerHash( deferred );
                                                }
                                                return WorkReply();
                                            } ),
                          NodePriority::SETTING_OR_STOP );
}

bool ReceivedMessageSchedule::ServerHashDiffers( ServerHashMessageSigned const& m ) {
    if ( m_services.HasSensorHashSetPending() ) {
        return false;
    }
    bool differs = false;
    unsigned const super = m_services.GetSuperHash();
    unsigned const superNoTemp = m_services.GetSuperHashNoTemp();
    if ( m.sensorsHash != super && m.sensorsHash != superNoTemp ) {
        KORVEL_LOG( 10, "ServerHash: sensor hash mismatch: {" << super << ", " << superNoTemp
                                                              << "} != " << m.sensorsHash
                                                              << std::endl );
        differs = true;
    }
    auto compare = [&]( char const* what, unsigned ours, unsigned theirs ) {
        if ( ours != theirs ) {
            KORVEL_LOG( 10, "ServerHash: " << what << " mismatch: " << ours << " != " << theirs
                                           << std::endl );
            differs = true;
        }
    };
    compare( "database epoch hash", m_config.GetDatabaseEpochHash(), m.epochHash );
    compare( "settings hash", m_config.GetServerSettingsHash(), m.settingsHash );
    if ( m.highestQuestionID != 0 ) {
        compare( "question id", m_services.GetHighestQuestionIDSeen(), m.highestQuestionID );
    }
    if ( m.highestActionID != 0 ) {
        compare( "action id", m_services.GetHighestActionIDSeen(), m.highestActionID );
    }
    if ( m.highestActionStopID != 0 ) {
        compare( "action stop id", m_services.GetHighestActionStopIDSeen(), m.highestActionStopID );
    }
    return differs;
}

void ReceivedMessageSchedule::ScheduleActionMessage( ActionMessageClear const& clear,
                                                     ActionMessageSigned const& signedPart,
                                                     AuthenticatedContext const& context ) {
    Admit( true, 40, "Schedule Action Message", "SACM: Sending is Blocked" );
    PushAction( { clear, signedPart }, context.block );
}

void ReceivedMessageSchedule::ScheduleActionStopMessage( ActionStopMessageClear const& clear,
                                                         ActionStopMessageSigned const& signedPart,
                                                         AuthenticatedContext const& context ) {
    Admit( true, 40, "Schedule ActionStop Message", "SASM: Sending is Blocked" );
    PushActionStop( { clear, signedPart }, context.block );
}

void ReceivedMessageSchedule::PushAction(
    std::pair<ActionMessageClear, ActionMessageSigned> const& pair,
    AuthenticatedBlock const& block ) {
    Push( ActionWork( pair, std::make_shared<AuthenticatedBlock const>( block ) ),
          NodePriority::CONTROL );
}

MainWorkSchedule::Work ReceivedMessageSchedule::ActionWork(
    std::pair<ActionMessageClear, ActionMessageSigned> pair,
    std::shared_ptr<AuthenticatedBlock const> block ) {
    return WorkItem( "ProcessActionMessage", [this, pair, block]() mutable {
        NodeMessageServices::ActionOutcome const outcome = m_services.ProcessAction( pair, *block );
        if ( outcome.forward && pair.first.ttl != 0 ) {
            pair.first.ttl -= 1;
            ForwardSigned( pair.first, *block );
        }
        if ( outcome.again ) {
            m_schedule.PushAfter( *outcome.again, ActionWork( pair, block ),
                                  NodePriority::CONTROL );
        }
    } );
}

void ReceivedMessageSchedule::PushActionStop(
    std::pair<ActionStopMessageClear, ActionStopMessageSigned> const& pair,
    AuthenticatedBlock const& block ) {
    auto const kept = std::make_shared<AuthenticatedBlock const>( block );
    Push( WorkItem( "ProcessActionStopMessage",
                    [this, pair, kept] {
                        if ( m_services.ProcessActionStop( pair, *kept ) && pair.first.ttl != 0 ) {
                            ActionStopMessageClear const forwarded( pair.first.ttl - 1 );
                            ForwardSigned( forwarded, *kept );
                        }
                    } ),
          NodePriority::SETTING_OR_STOP );
}

// The lists of a registration reply.

void ReceivedMessageSchedule::NoteBlocked( char const* text ) {
    if ( m_schedule.IsBlocked() ) {
        KORVEL_LOG( 10, text << std::endl );
    }
}

void ReceivedMessageSchedule::ScheduleQueryMessages( std::vector<QueryMessage> const& questions,
                                                     Pseudorandomizer& random ) {
    // The server's way of asking every agent again, whatever it has seen.
    constexpr std::uint32_t ALWAYS_SCHEDULED = 0xFFFFFFFE;
    for ( QueryMessage const& question : questions ) {
        std::uint32_t const id = question.QuestionID();
        if ( id != ALWAYS_SCHEDULED && m_services.HasQuestionIDBeenSeen( id ) ) {
            KORVEL_LOG(
                40, "Not Scheduled Query Message QID " << id << " (already seen)" << std::endl );
            continue;
        }
        KORVEL_LOG( 40, "Schedule Query Message QID " << id << std::endl );
        NoteBlocked( "SQMs: Sending is Blocked.. but query message is scheduled anyway" );
        QueryMessage copy = question;
        if ( copy.serial == 0 ) {
            copy.serial = random.GetWord();
        }
        PushQuery( copy, NodePriority::CONTROL );
    }
}

void ReceivedMessageSchedule::ScheduleSensorMessages(
    std::vector<ReceivedAddSensor> const& sensors, std::vector<SensorHashMessage> const& hashes ) {
    for ( ReceivedAddSensor const& sensor : sensors ) {
        KORVEL_LOG( 40, "Schedule AddSensor Message QID " << sensor.signedPart.name << std::endl );
        NoteBlocked( "SSM: Sending is Blocked.. but addsensor message is scheduled anyway" );
        PushAddSensor( { sensor.clear, sensor.signedPart }, sensor.block, true );
    }
    for ( SensorHashMessage const& hash : hashes ) {
        KORVEL_LOG( 40, "Schedule SensorHash Message " << hash.fixedBits << std::endl );
        NoteBlocked( "SSM: Sending is Blocked.. but sensorhash message is scheduled anyway" );
        Push( WorkItem( "ProcessSensorHashMessage",
                        [this, hash] { m_services.ProcessSensorHash( hash ); } ),
              NodePriority::BACKGROUND );
    }
}

void ReceivedMessageSchedule::ScheduleActionMessages( std::vector<ReceivedAction> const& actions ) {
    for ( ReceivedAction const& action : actions ) {
        ActionMessageSigned const& signedPart = action.message.second;
        if ( m_services.HasActionIDBeenSeen( signedPart.id ) ) {
            KORVEL_LOG( 40, "Not Scheduled Action Message AID " << signedPart.id
                                                                << " (already seen)" << std::endl );
            continue;
        }
        KORVEL_LOG( 40, "Schedule Action Message "
                            << ( signedPart.files.empty() ? std::string( "no files" )
                                                          : signedPart.files.front().name )
                            << std::endl );
        NoteBlocked( "SACMs: Sending is Blocked.. but Action message is scheduled anyway" );
        PushAction( action.message, action.block );
    }
}

void ReceivedMessageSchedule::ScheduleActionStopMessages(
    std::vector<ReceivedActionStop> const& stops ) {
    for ( ReceivedActionStop const& stop : stops ) {
        ActionStopMessageSigned const& signedPart = stop.message.second;
        if ( m_services.HasActionStopIDBeenSeen( signedPart.id ) ) {
            KORVEL_LOG( 40, "Not Scheduled ActionStop Message AID "
                                << signedPart.id << " (already seen)" << std::endl );
            continue;
        }
        KORVEL_LOG( 40, "Schedule ActionStop Message "
                            << signedPart.id << " actionid:" << signedPart.actionId << std::endl );
        NoteBlocked( "SASMs: Sending is Blocked.. but ActionStop message is scheduled anyway" );
        PushActionStop( stop.message, stop.block );
    }
}

void ReceivedMessageSchedule::ScheduleStringRetryMessages(
    std::vector<StringRetryMessage> const& retries ) {
    for ( StringRetryMessage const& message : retries ) {
        KORVEL_LOG( 40, "Schedule String Retry Message " << message << std::endl );
        NoteBlocked( "SSRM: Sending is Blocked.. but string retry message is scheduled anyway" );
        PushControl<StringRetryMessage>( m_schedule, message, ApplyStringRetry(),
                                         ForwardStringRetry() );
    }
}

void ReceivedMessageSchedule::ScheduleCorrelationMessages(
    std::vector<Message<Implication>> const& correlations ) {
    for ( Message<Implication> const& message : correlations ) {
        KORVEL_LOG( 40, "Schedule Correlation Message " << message.identifier << std::endl );
        NoteBlocked( "SCM: Sending is Blocked.. but correlation message is scheduled anyway" );
        Push( ReplyingWorkItem( "ProcessHypothesisAtFirstNode",
                                [this, message]( WorkEvent const& event ) {
                                    return m_services.ProcessHypothesis( event, message,
                                                                         std::nullopt );
                                } ),
              NodePriority::BACKGROUND );
    }
}
