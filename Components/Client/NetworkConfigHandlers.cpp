// NetworkConfigHandlers.cpp - the registration exchange, its reply handlers and the forwarding of
// what changed.

#include "Client/NetworkConfigHandlers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "Client/Registration.h"
#include "Cryptosystem/CachingSignatureVerifier.h"
#include "Foundation/HostName.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Logging/ActivityCounters.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/MessageIntents.h"
#include "Messages/ReportMessages.h"
#include "Messages/TimeCodecs.h"
#include "Network/ConnectionFactory.h"
#include "Network/DatagramFraming.h"
#include "Network/StreamAdapters.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Topology/ControlSending.h"
#include "Topology/MessageSender.h"
#include "Topology/NetworkConfig.h"

namespace {

char const* const BAD_VERSION = "BADVERSION__ServerRequiredVersionNumber";
char const* const BAD_COMPUTER_ID = "BADCOMPUTERID__ServerDetectedComputerIDCollision";
char const* const LOOPBACK_PREFIX = "localhost.";
TimeDifference const INACTIVITY_LIMIT( 60 );
TimeDifference const POLL_INTERVAL( 0.02 );
TimeDifference const CONNECTION_INACTIVITY( 300 );

bool ValueOf( MutexGuarded<bool> const& value ) {
    return *value.Lock();
}

void SetTo( MutexGuarded<bool>& value, bool to ) {
    *value.Lock() = to;
}

bool SameSetting( ClientSettings const& settings,
                  std::string const& name,
                  ClientSetting const& setting ) {
    auto const found = settings.GetSettings().find( name );
    return found != settings.GetSettings().end() && SameValue( found->second, setting );
}

bool SameIP4Address( SocketAddress const& a, SocketAddress const& b ) {
    return &a.Family() == &Posix::IP4AddressFamily() && &b.Family() == &Posix::IP4AddressFamily() &&
           a.AddressToString() == b.AddressToString();
}

}  // namespace

bool IsRegistrationOnlySetting( std::string const& name ) {
    return name == BAD_VERSION || name == BAD_COMPUTER_ID || name == "ServerNameScript" ||
           name == "ServerLowestActiveQuestionID" || name == "ServerLowestActiveActionID" ||
           name == "ServerLowestActiveActionStopID" || name == "ServerLowestActiveStatsID";
}

// Between the datagram reader and the demultiplexer: counts the reply's datagrams and octets and
// ends the connection, without handing the datagram on, once either passes its limit.
class NetworkConfigHandlers::ReplyGate : public StreamPump::Stream {
public:
    ReplyGate( NetworkConfigHandlers& owner, std::shared_ptr<StreamPump::Stream> inner )
        : m_owner( owner ), m_inner( std::move( inner ) ) {}

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override {
        ++m_datagrams;
        m_bytes += data.size();
        if ( m_datagrams > m_owner.m_limits.maxMessages || m_bytes > m_owner.m_limits.maxBytes ) {
            if ( !m_owner.m_overLimit.exchange( true ) ) {
                KORVEL_LOG( 0, "Registration reply too large: " << m_datagrams << " messages, "
                                                                << m_bytes << " bytes"
                                                                << std::endl );
            }
            return 1;
        }
        return m_inner->Receive( data, endpoint, stop );
    }

private:
    NetworkConfigHandlers& m_owner;
    std::shared_ptr<StreamPump::Stream> m_inner;
    std::size_t m_datagrams = 0;
    std::size_t m_bytes = 0;
};

// What the connection's pump calls: notes the end of the connection, however it comes, so that
// the exchange stops waiting for it.
class NetworkConfigHandlers::ConnectionWatch : public StreamPump::Stream {
public:
    ConnectionWatch( NetworkConfigHandlers& owner, std::shared_ptr<StreamPump::Stream> inner )
        : m_owner( owner ), m_inner( std::move( inner ) ) {}

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override {
        if ( data.empty() ) {
            m_owner.m_connectionEnded = true;
            return 1;
        }
        m_owner.WaitUntilReady();
        try {
            int const result = m_inner->Receive( data, endpoint, stop );
            if ( result != 0 ) {
                m_owner.m_connectionEnded = true;
            }
            return result;
        } catch ( ... ) {
            m_owner.m_connectionEnded = true;
            throw;
        }
    }

private:
    NetworkConfigHandlers& m_owner;
    std::shared_ptr<StreamPump::Stream> m_inner;
};

NetworkConfigHandlers::NetworkConfigHandlers( Clock& clock,
                                              ThreadModel& threadModel,
                                              NetworkConfig& config,
                                              ConnectionFactory& connections,
                                              ValueSystem& liveValues,
                                              ControlMessageDoor& door,
                                              MutexGuarded<CachingSignatureVerifier>* verifier,
                                              StopInterface& stop )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_config( config ),
      m_stop( stop ),
      m_connections( connections ),
      m_liveValues( liveValues ),
      m_door( door ),
      m_verifier( verifier ),
      m_lastReceipt( threadModel, AbsoluteTime( 0 ) ),
      m_endReceived( threadModel, false ),
      m_resetRequired( threadModel, false ),
      m_badVersion( threadModel, false ),
      m_badComputerId( threadModel, false ),
      m_replyMessages( threadModel, 0 ) {}

NetworkConfigHandlers::~NetworkConfigHandlers() = default;

void NetworkConfigHandlers::Received() {
    *m_lastReceipt.Lock() = m_clock.Now();
    ++*m_replyMessages.Lock();
}

void NetworkConfigHandlers::SetReady( bool ready ) {
    {
        std::lock_guard<std::mutex> lock( m_readyMutex );
        m_ready = ready;
    }
    m_readyChanged.notify_all();
}

void NetworkConfigHandlers::WaitUntilReady() {
    std::unique_lock<std::mutex> lock( m_readyMutex );
    m_readyChanged.wait( lock, [this] { return m_ready; } );
}

void NetworkConfigHandlers::ClearReceivedContent() {
    m_serverNameScript.clear();
    m_questions.clear();
    m_sensors.clear();
    m_sensorHashes.clear();
    m_correlations.clear();
    m_eventValueBlocks.clear();
    m_stringRetries.clear();
    m_actions.clear();
    m_actionStops.clear();
    m_receivedSettings = ClientSettings();
    m_valueSystemReceived = false;
}

std::string NetworkConfigHandlers::HostNameForRequest( SocketAddress const& server ) const {
    std::string host = GetFQDN();
    if ( host.rfind( LOOPBACK_PREFIX, 0 ) == 0 ) {
        SetFQDN( "" );
        host = GetFQDN();
        SetFQDN( host );
    }
    unsigned const listenPort = m_config.GetListenPort();
    // Ports are kept in network order inside a socket address.
    unsigned const serverPort = ntohs( GetAddressPort( server ) );
    if ( listenPort == serverPort ) {
        return host;
    }
    if ( ( listenPort == serverPort + 1 || listenPort == serverPort + 2 ) &&
         SameIP4Address( server, m_ownAddress ) ) {
        return host;
    }
    return std::to_string( listenPort ) + "_" + host;
}

void NetworkConfigHandlers::DownloadNetConfig( bool forward,
                                               bool incremental,
                                               unsigned highestQuestionId,
                                               unsigned highestActionId,
                                               unsigned highestActionStopId,
                                               unsigned highestSensorStatsId,
                                               SensorHashSet const& sensorHashes ) {
    m_config.ResetAddresses();
    ClearReceivedContent();
    m_overLimit = false;
    m_connectionEnded = false;
    SetReady( false );
    *m_replyMessages.Lock() = 0;
    // Cleared before the request goes out: a reply that arrives at once must not be wiped.
    SetTo( m_endReceived, false );
    SetTo( m_badVersion, false );
    SetTo( m_badComputerId, false );
    SetTo( m_resetRequired, false );
    *m_lastReceipt.Lock() = m_clock.Now();

    MessageDemultiplexer plain;
    AuthenticatedMessageDemultiplexer authenticated( m_verifier );
    InstallRegistrationMessageHandlers( plain, authenticated, *this );

    MonotonicTime const started = m_clock.NowMonotonic();
    {
        AutoSafeDetachableStream receiving( plain, m_threadModel );
        auto const gate = std::make_shared<ReplyGate>( *this, receiving.GetStream() );
        auto const adapter =
            std::make_shared<StreamToDatagramAdapter>( m_clock, m_threadModel, gate, nullptr );
        auto const watch = std::make_shared<ConnectionWatch>( *this, adapter );
        SocketAddress const server = m_config.GetServerAddress( 0 ).Address();
        Owned<ConnectionFactory::Connection*, DisposeByDeleting> connection = m_connections.Connect(
            server, watch, m_config.GetReportConnectTimeout(), CONNECTION_INACTIVITY );

        // Whatever happens next, the pump's thread must not be left waiting.
        struct ReleaseReply {
            NetworkConfigHandlers& owner;

            ~ReleaseReply() { owner.SetReady( true ); }
        } const release{ *this };

        MessageEndpoint& endpoint = connection->GetEndpoint();
        m_checkedTLS = connection->IsUsingTLS();

        m_ownAddress = connection->GetLocalAddress();
        SetAddressPort( m_ownAddress, htons( Narrow<unsigned short>( m_config.GetListenPort() ) ) );

        std::string const host = HostNameForRequest( server );
        TheActivityCounters().Set( ActivityCounters::registrationCount,
                                   m_config.GetRegistrationCount() + 1 );
        RequestNetConfigMessage const request(
            m_ownAddress, MakeUTF8Text( host ), TheClientVersion(), TheActivityCounters(),
            incremental, highestQuestionId, highestActionId, highestActionStopId,
            highestSensorStatsId, sensorHashes, m_config.GetDatabaseEpochHash(),
            m_config.GetServerSettingsHash(), m_liveValues.GetValueSystemHash(), 0 );
        MessageSender( m_config, m_stop ).Send( endpoint, IntendedForClientControl(), request );
        // Only now the reply is read: its handlers need the own address, and the endpoint is not
        // to be used by the reader and the sender at once.
        SetReady( true );

        {
            // The 60 seconds count from the request, unless a reply came already.
            auto receipt = m_lastReceipt.Lock();
            *receipt = std::max( *receipt, m_clock.Now() );
        }

        for ( ;; ) {
            if ( m_connectionEnded || m_overLimit ) {
                break;
            }
            if ( ValueOf( m_endReceived ) || ValueOf( m_badVersion ) ||
                 ValueOf( m_badComputerId ) ) {
                break;
            }
            AbsoluteTime const deadline = *m_lastReceipt.Lock() + INACTIVITY_LIMIT;
            if ( m_clock.Now() > deadline ) {
                KORVEL_LOG( 0, "Network Config Timed Out(1)" << std::endl );
                break;
            }
            // A server that keeps trickling messages must not hold the caller's thread forever.
            if ( m_clock.NowMonotonic() - started > m_limits.deadline ) {
                KORVEL_LOG( 0, "Network Config exceeded its deadline" << std::endl );
                break;
            }
            if ( m_stop.IsStopped() ) {
                KORVEL_LOG( 0, "Network Config stopped" << std::endl );
                break;
            }
            m_clock.SleepFor( POLL_INTERVAL );
        }
        connection.Reset();
    }

    if ( ValueOf( m_resetRequired ) ) {
        KORVEL_LOG( 0, "Throwing Reset Required exception" << std::endl );
        throw NetConfigResetRequired();
    }
    if ( ValueOf( m_badComputerId ) ) {
        KORVEL_LOG( 0, "Bad Computer ID, Throwing Reset Required exception" << std::endl );
        m_computerIdCollision = true;
        throw NetConfigResetRequired();
    }
    if ( ValueOf( m_badVersion ) ) {
        KORVEL_LOG( 0, "Throwing Bad Version exception" << std::endl );
        throw NetConfigBadVersion();
    }
    if ( !ValueOf( m_endReceived ) || m_overLimit ) {
        // The end flag stays as the reply left it; an over-large reply counts as not ended.
        SetTo( m_endReceived, false );
        KORVEL_LOG( 0, "Network Config Timed Out(2)" << std::endl );
        throw NetConfigTimeOut();
    }

    m_config.EndAddingAddresses();
    ClientSettings const previousSettings = m_config.GetServerSettingsCopy();
    if ( forward ) {
        ForwardChanges( previousSettings );
    } else if ( m_config.GetSendAddNetConfigFlag() ) {
        AddNetConfigMessage const announcement( 2 * m_config.desiredNeighborhoodSize.Get(),
                                                m_config.GetSourceAddress(), 0, 0 );
        for ( bool const backward : { false, true } ) {
            SendControl( m_door, m_config, HypothesisProtocol_1(), IntendedForClientControl(),
                         announcement, true, nullptr, backward );
        }
    }
    if ( !m_receivedSettings.GetSettings().empty() ) {
        m_config.SetServerSettingsFromServer( m_receivedSettings );
    }
    if ( m_valueSystemReceived ) {
        std::swap( m_liveValues, m_receivedValues );
    }
}

template <typename C>
void NetworkConfigHandlers::ForwardSigned( C const& clear, AuthenticatedBlock const& block ) {
    HypothesisProtocol_1 const protocol;
    SignedPairRelay<C> const relay(
        LabeledField<HypothesisProtocol_1, C>{ IntendedForClientControl(), protocol, clear },
        DataReferenceWrapper<AuthenticatedBlock const>{ block } );
    for ( bool const backward : { false, true } ) {
        bool dropped = false;
        SendControl( m_door, m_config, IntendedForVerificationFromServer(), relay, true, &dropped,
                     backward );
    }
}

void NetworkConfigHandlers::ForwardChanges( ClientSettings const& previousSettings ) {
    std::uint32_t const ttl = 2 * m_config.desiredNeighborhoodSize.Get();
    if ( m_valueSystemReceived &&
         !( m_receivedValues.GetVolumeControls() == m_liveValues.GetVolumeControls() ) ) {
        ValueThresholdMessageClear clear;
        clear.value = ttl;
        ForwardSigned( clear, m_valueThresholdBlock );
    }
    for ( auto const& [name, setting] : m_receivedSettings.GetSettings() ) {
        if ( SameSetting( previousSettings, name, setting ) ) {
            continue;
        }
        auto const block = m_settingBlocks.find( name );
        if ( block == m_settingBlocks.end() ) {
            continue;
        }
        ClientSettingMessageClear clear;
        clear.ttl = ttl;
        ForwardSigned( clear, block->second );
    }
    if ( m_valueSystemReceived ) {
        for ( auto const& [event, value] : m_receivedValues.EventValues() ) {
            if ( event.whatHash == 0 || value == m_liveValues.EventValue( event ) ) {
                continue;
            }
            auto const block = m_eventValueBlocks.find( event );
            if ( block == m_eventValueBlocks.end() ) {
                continue;
            }
            EventValueMessageClear clear;
            clear.clearNumber = ttl;
            ForwardSigned( clear, block->second );
        }
    }
}

void NetworkConfigHandlers::AddNetConfigHandler( AddNetConfigMessage const& message ) {
    KORVEL_LOG( 40, "RecvAddNetConfig " << message.address.ToString() << " node " << message.node
                                        << " index " << message.index << std::endl );
    if ( !ValueOf( m_endReceived ) ) {
        Received();
        m_config.AddAddressPair( AddressPair( message.address, message.node ), message.index );
        return;
    }
    TheActivityCounters().Increment( ActivityCounters::ControlsReceived );
    if ( message.address == m_config.GetSourceAddress() ) {
        return;
    }
    if ( message.ttl == 0 ) {
        KORVEL_LOG( 40, "TTL Expired: ForwardAddNetConfig " << message.address.ToString()
                                                            << " node " << message.node << " index "
                                                            << message.index << std::endl );
        return;
    }
    unsigned const limit = 2 * m_config.desiredNeighborhoodSize.Get();
    AddNetConfigMessage const forwarded( std::min( message.ttl, limit ) - 1, message.address, 0,
                                         0 );
    m_config.AddAddressPair( AddressPair( message.address, 0 ), 0 );
    m_config.EndAddingAddresses();
    KORVEL_LOG( 40, "ForwardAddNetConfig " << message.address.ToString() << " node " << 0
                                           << " index " << 0 << std::endl );
    bool const direction = m_config.GetSourceAddress() < message.address;
    bool dropped = false;
    SendControl( m_door, m_config, HypothesisProtocol_1(), IntendedForClientControl(), forwarded,
                 true, &dropped, direction );
}

void NetworkConfigHandlers::AddNetConfigHandler( AddNetConfigMessage const& message,
                                                 MessageEndpoint&,
                                                 StopInterface* ) {
    AddNetConfigHandler( message );
}

void NetworkConfigHandlers::EndNetConfigHandler( EndNetConfigMessage const& message,
                                                 MessageEndpoint&,
                                                 StopInterface* ) {
    KORVEL_LOG( 40, "RecvEndNetConfig count " << message.count << " local count "
                                              << m_config.GetGlobalNodeCount() << std::endl );
    Received();
    m_config.SetGlobalNodeCount( message.count );
    if ( !m_config.CheckAndSetSourceAddress(
             ClientAddress( m_ownAddress, message.sourceAddress ) ) ) {
        SetTo( m_resetRequired, true );
    }
    SetTo( m_endReceived, true );
    m_serverTime = message.serverTime;
    m_monotonicReceipt = m_clock.NowMonotonic();
    AbsoluteTime const local = m_clock.Now();
    m_clockDrift = local - m_serverTime;
    KORVEL_LOG( 40, "Server time: " << m_serverTime << " Local time: " << local << std::endl );
}

void NetworkConfigHandlers::ClientSettingHandler( ClientSettingMessageClear const&,
                                                  ClientSettingMessageSigned const& setting,
                                                  AuthenticatedContext const& context ) {
    KORVEL_LOG(
        40, "Recv Init client setting for setting "
                << setting.name << ": "
                << ( setting.isText ? setting.textValue : std::to_string( setting.numericValue ) )
                << std::endl );
    Received();
    std::string const& name = setting.name;
    if ( name == BAD_VERSION ) {
        KORVEL_LOG( 0, "The server requires at least version "
                           << setting.numericValue << " and this client is using version "
                           << TheClientVersion() << ".  Client will exit. " << std::endl );
        SetTo( m_badVersion, true );
    } else if ( name == BAD_COMPUTER_ID ) {
        KORVEL_LOG( 0,
                    "The server detected that more than one computer is using the same "
                    "computer id, so reset the computer id and restart."
                        << std::endl );
        SetTo( m_badComputerId, true );
    } else if ( name == "ServerNameScript" && setting.isText ) {
        m_serverNameScript = setting.textValue;
    } else if ( name == "ServerLowestActiveQuestionID" && !setting.isText ) {
        m_lowestActiveQuestionId = setting.numericValue;
    } else if ( name == "ServerLowestActiveActionID" && !setting.isText ) {
        m_lowestActiveActionId = setting.numericValue;
    } else if ( name == "ServerLowestActiveActionStopID" && !setting.isText ) {
        m_lowestActiveActionStopId = setting.numericValue;
    } else if ( name == "ServerLowestActiveStatsID" && !setting.isText ) {
        m_lowestActiveStatsId = setting.numericValue;
    } else {
        m_receivedSettings.SetSetting( name, ClientSetting{ setting.textValue, setting.numericValue,
                                                            setting.override, setting.isText } );
        m_settingBlocks[name] = context.block;
    }
}

void NetworkConfigHandlers::ValueThresholdHandler( ValueThresholdMessageClear const&,
                                                   ValueThresholdMessageSigned const& signedPart,
                                                   AuthenticatedContext const& context ) {
    KORVEL_LOG( 40, "Recv Init value threshold: " << signedPart.controls << std::endl );
    m_receivedValues = ValueSystem();
    m_valueSystemReceived = true;
    m_receivedValues.SetVolumeControls( signedPart.controls );
    m_valueThresholdBlock = context.block;
    Received();
}

void NetworkConfigHandlers::EventValueHandler( EventValueMessageClear const&,
                                               EventValueMessageSigned const& signedPart,
                                               AuthenticatedContext const& context ) {
    KORVEL_LOG( 40, "Recv Init event value for event " << signedPart.event << ": "
                                                       << signedPart.value << std::endl );
    m_receivedValues.SetEventValue( signedPart.event, signedPart.value );
    m_eventValueBlocks[signedPart.event] = context.block;
    Received();
}

void NetworkConfigHandlers::AddSensorMessageHandler( AddSensorMessageClear const& clear,
                                                     AddSensorMessageSigned const& signedPart,
                                                     AuthenticatedContext const& context ) {
    KORVEL_LOG( 40, "Recv Init AddSensor message " << signedPart.name << std::endl );
    // Filled in place: a block is 64 KiB, too much for a second copy on the pump's stack.
    ReceivedAddSensor& sensor = m_sensors.emplace_back();
    sensor.clear = clear;
    sensor.signedPart = signedPart;
    sensor.block = context.block;
    Received();
}

void NetworkConfigHandlers::SensorHashMessageHandler( SensorHashMessage const& message,
                                                      AuthenticatedContext const& ) {
    KORVEL_LOG( 40, "Recv Init SensorHash message " << message.fixedBits << std::endl );
    m_sensorHashes.push_back( message );
    Received();
}

void NetworkConfigHandlers::ActionMessageHandler( ActionMessageClear const& clear,
                                                  ActionMessageSigned const& signedPart,
                                                  AuthenticatedContext const& context ) {
    KORVEL_LOG( 40, "Recv Init Action message: " << ( signedPart.files.empty()
                                                          ? std::string( " no files " )
                                                          : signedPart.files.front().name )
                                                 << std::endl );
    ReceivedAction& action = m_actions.emplace_back();
    action.message = { clear, signedPart };
    action.block = context.block;
    Received();
}

void NetworkConfigHandlers::ActionStopMessageHandler( ActionStopMessageClear const& clear,
                                                      ActionStopMessageSigned const& signedPart,
                                                      AuthenticatedContext const& context ) {
    KORVEL_LOG( 40, "Recv Init ActionStop message: " << signedPart.id << " action:"
                                                     << signedPart.actionId << std::endl );
    ReceivedActionStop& stop = m_actionStops.emplace_back();
    stop.message = { clear, signedPart };
    stop.block = context.block;
    Received();
}

void NetworkConfigHandlers::QueryMessageHandler( QueryMessage const& message,
                                                 MessageEndpoint&,
                                                 StopInterface* ) {
    KORVEL_LOG( 40, "Recv Init query message " << message.QuestionID() << std::endl );
    m_questions.push_back( message );
    Received();
}

void NetworkConfigHandlers::StringRetryMessageHandler( StringRetryMessage const& message,
                                                       MessageEndpoint&,
                                                       StopInterface* ) {
    KORVEL_LOG( 40, "Recv Init string retry message " << message << std::endl );
    m_stringRetries.push_back( message );
    Received();
}

void NetworkConfigHandlers::CorrelationMessageHandler( Message<Implication> const& message,
                                                       MessageEndpoint&,
                                                       StopInterface* ) {
    KORVEL_LOG( 40, "Recv Init Correlation message " << message.identifier << " "
                                                     << message.evidence << std::endl );
    m_correlations.push_back( message );
    Received();
}

std::optional<AdjustableClock::Adjustment> NetworkConfigHandlers::GetClockAdjustment() const {
    if ( m_serverTime == AbsoluteTime( 0 ) ) {
        return std::nullopt;
    }
    // The end message is not signed: without a checked server certificate a large shift could
    // come from anyone on the path, and the clock decides when signed actions expire.
    if ( !m_checkedTLS &&
         !( std::fabs( m_clockDrift.Seconds() ) <= MAX_UNVERIFIED_CLOCK_SHIFT_SECONDS ) ) {
        KORVEL_LOG( 0, "Server time " << m_serverTime
                                      << " is more than 24 hours from the local time and came "
                                         "without a verified server certificate; clock not "
                                         "adjusted"
                                      << std::endl );
        return std::nullopt;
    }
    return AdjustableClock::Adjustment( m_serverTime, m_monotonicReceipt );
}

bool NetworkConfigHandlers::TakeComputerIdCollision() {
    return std::exchange( m_computerIdCollision, false );
}
