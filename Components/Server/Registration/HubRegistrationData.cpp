// HubRegistrationData.cpp - a hub's request for registration data: the reply's order, the item
// count, the per-hub records, and the senders of settings, statistics questions, auto-update
// blocks and string retries.

#include <algorithm>
#include <memory>
#include <utility>

#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Messages/MessageIntents.h"
#include "Messages/TimeCodecs.h"
#include "Network/MessageEndpoint.h"
#include "Runtime/Clock.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Registration/HubRecords.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Topology/NetworkConfig.h"

namespace {

// A reset-ID list of this many fits one datagram whatever else the label carries.
constexpr std::size_t kMaxResetIdsPerReply = 6000;

ClientSettingMessageClear HubSettingClear() {
    ClientSettingMessageClear clear;
    clear.ttl = 1;
    return clear;
}

template <typename Map>
void EraseHubsNotIn( Map& records, std::map<unsigned, AbsoluteTime> const& seen ) {
    std::erase_if( records,
                   [&seen]( auto const& entry ) { return seen.count( entry.first ) == 0; } );
}

template <typename Map>
void AddHubsOf( Map const& records, std::set<unsigned>& hubs ) {
    for ( auto const& entry : records ) {
        hubs.insert( entry.first );
    }
}

}  // namespace

void SQLNetConfig::HubGetRegistrationDataHandler( HubGetRegistrationDataMessage const& request,
                                                  MessageEndpoint& endpoint,
                                                  StopInterface* stop ) {
    AbsoluteTime const now = m_clock.Now();
    HubAdmission const admission = *m_hubAdmission.Read();
    bool const authenticated = admission && admission( endpoint );
    RecordHubContact( endpoint, now, authenticated );
    if ( !authenticated ) {
        // The hub id of a stranger makes no record and draws no content.
        KORVEL_LOG( 10, "Refused HubGetRegistrationDataMessage from an unauthenticated sender: "
                            << endpoint.GetSendAddress().NATAddress().AddressToString() );
        endpoint.Shutdown();
        return;
    }
    KeepHubRecords( request.hubID, now );
    KORVEL_LOG( 80, "Hub " << request.hubID << " requests registration data"
                           << ( request.diffFlag ? " (changes only)" : "" ) );

    using Sender =
        unsigned ( SQLNetConfig::* )( AbsoluteTime, bool, HubGetRegistrationDataMessage const&,
                                      MessageEndpoint&, StopInterface* );

    struct Step {
        bool loaded;
        Sender send;
    };

    Step const steps[] = {
        { m_valuesAndSettingsLoaded.Get() != 0, &SQLNetConfig::SendHubSettings },
        { m_sensorsLoaded.Get() != 0, &SQLNetConfig::SendHubSensors },
        { m_questionsLoaded.Get() != 0, &SQLNetConfig::SendHubQuestions },
        { m_actionsLoaded.Get() != 0, &SQLNetConfig::SendHubActions },
        { m_actionStopsLoaded.Get() != 0, &SQLNetConfig::SendHubActionStops },
        { m_autoUpdateLoaded.load() != 0, &SQLNetConfig::SendHubAutoUpdate },
        { m_stringRetriesLoaded.Get() != 0, &SQLNetConfig::SendHubStringRetries },
        // Statistics questions do not wait for any loader.
        { true, &SQLNetConfig::SendHubStats },
    };
    bool const diff = request.diffFlag;
    unsigned count = 0;
    for ( Step const& step : steps ) {
        if ( step.loaded ) {
            count += ( this->*step.send )( now, diff, request, endpoint, stop );
        }
        // A reply cut short has no terminator, so the hub never commits its items.
        if ( stop != nullptr && stop->IsStopped() ) {
            return;
        }
    }

    for ( auto const& [address, time] : m_networkConfig.GetHubClients( request.hubID, now ) ) {
        auto const item = std::make_unique<HubRegistrationDataMessage>(
            now, HubClientStatusMessage( time, address ), false, false, 0 );
        SendHubItem( endpoint, *item );
        ++count;
    }

    SendHubItem( endpoint, *std::make_unique<HubRegistrationDataMessage>( now, diff, count ) );
    KORVEL_LOG( 40, "Sent " << count << " registration data items to hub " << request.hubID );

    std::vector<unsigned> const resetIds = m_networkConfig.GetHubResetIDs( request.hubID, now );
    if ( !resetIds.empty() ) {
        // Those cut off are not offered again: the network model has recorded this request.
        std::size_t const sent = std::min( resetIds.size(), kMaxResetIdsPerReply );
        HubResetIDsMessage const reset(
            std::vector<std::uint32_t>( resetIds.begin(), resetIds.begin() + sent ) );
        RegistrationReply( m_messageSender, endpoint ).SendNow( IntendedForClientControl(), reset );
    }

    SendHubGroupDefinitions( now, diff, request, endpoint, stop );
    endpoint.Shutdown();
}

void SQLNetConfig::KeepHubRecords( unsigned hubId, AbsoluteTime now ) {
    AbsoluteTime const cutoff = now - TimeDifference( m_networkConfig.GetHubIDMaxAgeInSeconds() );
    WriteLock const lock = LockForWriting( *m_hubSettingsLock );
    std::size_t const before = m_hubIdLastSeen.size();
    std::erase_if( m_hubIdLastSeen,
                   [cutoff]( auto const& entry ) { return entry.second < cutoff; } );
    bool dropped = m_hubIdLastSeen.size() != before;
    if ( m_hubIdLastSeen.count( hubId ) == 0 && m_hubIdLastSeen.size() >= kMaxHubContacts ) {
        auto const oldest =
            std::min_element( m_hubIdLastSeen.begin(), m_hubIdLastSeen.end(),
                              []( auto const& a, auto const& b ) { return a.second < b.second; } );
        KORVEL_LOG( 20, "Dropping the registration data records of hub " << oldest->first
                                                                         << ": too many hubs" );
        m_hubIdLastSeen.erase( oldest );
        m_droppedHubIds.fetch_add( 1 );
        dropped = true;
    }
    m_hubIdLastSeen[hubId] = now;
    if ( dropped ) {
        EraseRecordsOfUnseenHubs();
    }
}

// Also catches the records a request wrote for a hub id dropped while it ran.
void SQLNetConfig::EraseRecordsOfUnseenHubs() {
    EraseHubsNotIn( m_hubSettingsHashSent, m_hubIdLastSeen );
    EraseHubsNotIn( m_hubSettingsSent, m_hubIdLastSeen );
    EraseHubsNotIn( m_hubStatsIdsSent, m_hubIdLastSeen );
    EraseHubsNotIn( m_hubAutoUpdateGenerationSent, m_hubIdLastSeen );
    EraseHubsNotIn( m_hubStringRetryGenerationSent, m_hubIdLastSeen );
    EraseHubsNotIn( m_hubSensorSuperHashSent, m_hubIdLastSeen );
    EraseHubsNotIn( m_hubQuestionIdsSent, m_hubIdLastSeen );
    EraseHubsNotIn( m_hubActionIdsSent, m_hubIdLastSeen );
    EraseHubsNotIn( m_hubActionStopIdsSent, m_hubIdLastSeen );
    EraseHubsNotIn( m_hubGroupExpirationsSent, m_hubIdLastSeen );
}

std::set<unsigned> SQLNetConfig::GetHubIdsWithRecordsForTesting() const {
    std::set<unsigned> hubs;
    ReadLock const lock = LockForReading( *m_hubSettingsLock );
    AddHubsOf( m_hubSettingsHashSent, hubs );
    AddHubsOf( m_hubSettingsSent, hubs );
    AddHubsOf( m_hubStatsIdsSent, hubs );
    AddHubsOf( m_hubAutoUpdateGenerationSent, hubs );
    AddHubsOf( m_hubStringRetryGenerationSent, hubs );
    AddHubsOf( m_hubSensorSuperHashSent, hubs );
    AddHubsOf( m_hubQuestionIdsSent, hubs );
    AddHubsOf( m_hubActionIdsSent, hubs );
    AddHubsOf( m_hubActionStopIdsSent, hubs );
    AddHubsOf( m_hubGroupExpirationsSent, hubs );
    return hubs;
}

std::size_t SQLNetConfig::GetHubIdsWithRecordsCount() const {
    ReadLock const lock = LockForReading( *m_hubSettingsLock );
    return m_hubIdLastSeen.size();
}

void SQLNetConfig::AddHubRecordDiagnostics( ServerDiagnosticData& data ) const {
    data.AddKeyValue( "Hub Ids With Records",
                      static_cast<unsigned long>( GetHubIdsWithRecordsCount() ) );
    data.AddKeyValue( "Dropped Hub Id Records",
                      static_cast<unsigned long>( m_droppedHubIds.load() ) );
}

void SQLNetConfig::SendHubItem( MessageEndpoint& endpoint,
                                HubRegistrationDataMessage const& item ) {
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

unsigned SQLNetConfig::SendHubSettingList(
    AbsoluteTime now,
    MessageEndpoint& endpoint,
    std::vector<std::pair<std::string, ClientSetting>> const& settings ) {
    std::map<std::string, KeptSignedBlock> blocks;
    {
        ReadLock const lock = LockForReading( *m_hubSettingsLock );
        for ( auto const& [name, setting] : settings ) {
            auto const found = m_hubSettingBlocks.find( name );
            if ( found != m_hubSettingBlocks.end() ) {
                blocks.emplace( name, found->second );
            }
        }
    }
    if ( blocks.size() != settings.size() ) {
        ReadLock const lock = LockForReading( *m_contentLock );
        for ( auto const& [name, setting] : settings ) {
            auto const found = m_clientSettingBlocks.find( name );
            if ( blocks.count( name ) == 0 && found != m_clientSettingBlocks.end() ) {
                blocks.emplace( name, found->second );
            }
        }
    }
    unsigned sent = 0;
    for ( auto const& [name, setting] : settings ) {
        auto const block = blocks.find( name );
        if ( block == blocks.end() ) {
            KORVEL_LOG( 10, "Failed to find signed block for setting: " << name );
            continue;
        }
        SendHubSettingItem( now, endpoint, name, setting, block->second );
        ++sent;
    }
    return sent;
}

unsigned SQLNetConfig::SendHubSettings( AbsoluteTime now,
                                        bool diff,
                                        HubGetRegistrationDataMessage const& request,
                                        MessageEndpoint& endpoint,
                                        StopInterface* stop ) {
    if ( diff ) {
        return SendHubSettingsDiff( now, diff, request, endpoint, stop );
    }
    unsigned const full = SendHubSettingsFull( now, diff, request, endpoint, stop );
    return full + SendHubSettingsBadBlocks( now, diff, request, endpoint, stop );
}

unsigned SQLNetConfig::SendHubSettingsFull( AbsoluteTime now,
                                            bool,
                                            HubGetRegistrationDataMessage const& request,
                                            MessageEndpoint& endpoint,
                                            StopInterface* ) {
    std::map<std::string, ClientSetting> settings;
    unsigned hash = 0;
    {
        ReadLock const lock = LockForReading( *m_hubSettingsLock );
        settings = m_hubSettings.GetSettings();
        hash = m_hubSettingsHash.Get();
    }
    unsigned const sent = SendHubSettingList(
        now, endpoint,
        std::vector<std::pair<std::string, ClientSetting>>( settings.begin(), settings.end() ) );
    WriteLock const lock = LockForWriting( *m_hubSettingsLock );
    m_hubSettingsSent[request.hubID] = std::move( settings );
    m_hubSettingsHashSent[request.hubID] = hash;
    return sent;
}

unsigned SQLNetConfig::SendHubSettingsDiff( AbsoluteTime now,
                                            bool,
                                            HubGetRegistrationDataMessage const& request,
                                            MessageEndpoint& endpoint,
                                            StopInterface* ) {
    std::map<std::string, ClientSetting> previous;
    std::map<std::string, ClientSetting> settings;
    unsigned hash = 0;
    {
        ReadLock const lock = LockForReading( *m_hubSettingsLock );
        hash = m_hubSettingsHash.Get();
        if ( RecordOf( m_hubSettingsHashSent, request.hubID ) == hash ) {
            return 0;
        }
        previous = RecordOf( m_hubSettingsSent, request.hubID );
        settings = m_hubSettings.GetSettings();
    }
    // A setting gone since the previous snapshot is not announced; the next full request
    // replaces the hub's whole set.
    std::vector<std::pair<std::string, ClientSetting>> changed;
    for ( auto const& [name, setting] : settings ) {
        auto const before = previous.find( name );
        if ( before == previous.end() || !SameValue( before->second, setting ) ) {
            changed.emplace_back( name, setting );
        }
    }
    unsigned const sent = SendHubSettingList( now, endpoint, changed );
    WriteLock const lock = LockForWriting( *m_hubSettingsLock );
    m_hubSettingsSent[request.hubID] = std::move( settings );
    m_hubSettingsHashSent[request.hubID] = hash;
    return sent;
}

unsigned SQLNetConfig::SendHubSettingsBadBlocks( AbsoluteTime now,
                                                 bool,
                                                 HubGetRegistrationDataMessage const&,
                                                 MessageEndpoint& endpoint,
                                                 StopInterface* ) {
    // Both were signed over exactly these values at construction.
    SendHubNumberSettingItem( now, endpoint, "BADVERSION__ServerRequiredVersionNumber",
                              TheMinClientVersion(), m_badVersionBlock );
    SendHubNumberSettingItem( now, endpoint, "BADCOMPUTERID__ServerDetectedComputerIDCollision",
                              TheMinClientVersion(), m_badComputerIdBlock );

    struct LowestId {
        std::string name;
        unsigned id;
        KeptSignedBlock block;
    };

    // Copied out first, so that no lock is held while a hub reads.
    std::vector<LowestId> lowest;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        for ( WhichLowestID const which :
              { LowestQuestionID, LowestActionID, LowestActionStopID, LowestStatsID } ) {
            auto const blocks = m_lowestIdBlocks.find( which );
            auto const name = m_lowestIdSettingNames.find( which );
            if ( blocks == m_lowestIdBlocks.end() || name == m_lowestIdSettingNames.end() ) {
                continue;
            }
            for ( auto const& [id, block] : blocks->second ) {
                lowest.push_back( LowestId{ name->second, id, block } );
            }
        }
    }
    for ( LowestId const& entry : lowest ) {
        SendHubNumberSettingItem( now, endpoint, entry.name, entry.id, entry.block );
    }
    return 2 + static_cast<unsigned>( lowest.size() );
}

unsigned SQLNetConfig::SendHubStats( AbsoluteTime now,
                                     bool diff,
                                     HubGetRegistrationDataMessage const& request,
                                     MessageEndpoint& endpoint,
                                     StopInterface* ) {
    std::set<unsigned> const previous =
        diff ? ReadRecord( *m_hubSettingsLock, m_hubStatsIdsSent, request.hubID )
             : std::set<unsigned>();
    std::string const settingName = m_lowestIdSettingNames.at( LowestStatsID );
    std::set<unsigned> sentIds;
    unsigned count = 0;
    for ( ServerSensorStatsMessage const& stats : m_sensorStats.GetMessages() ) {
        if ( previous.count( stats.id ) != 0 ) {
            continue;
        }
        sentIds.insert( stats.id );
        SendHubItem( endpoint, *std::make_unique<HubRegistrationDataMessage>( now, stats.message,
                                                                              false, false, 0 ) );
        ++count;
        KeptSignedBlock block;
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            auto const kind = m_lowestIdBlocks.find( LowestStatsID );
            if ( kind != m_lowestIdBlocks.end() ) {
                auto const found = kind->second.find( stats.id );
                if ( found != kind->second.end() ) {
                    block = found->second;
                }
            }
        }
        if ( !block.Empty() ) {
            SendHubNumberSettingItem( now, endpoint, settingName, stats.id, block );
            ++count;
        }
    }
    // Only this reply's ids: an unchanged question goes out on every second changes-only request.
    WriteLock const lock = LockForWriting( *m_hubSettingsLock );
    if ( sentIds.empty() ) {
        m_hubStatsIdsSent.erase( request.hubID );
    } else {
        m_hubStatsIdsSent[request.hubID] = std::move( sentIds );
    }
    return count;
}

unsigned SQLNetConfig::SendHubAutoUpdate( AbsoluteTime now,
                                          bool diff,
                                          HubGetRegistrationDataMessage const& request,
                                          MessageEndpoint& endpoint,
                                          StopInterface* ) {
    if ( diff && ReadRecord( *m_hubSettingsLock, m_hubAutoUpdateGenerationSent, request.hubID ) ==
                     m_autoUpdateGeneration.load() ) {
        return 0;
    }
    // Both items are built under one read section, so they and the generation recorded belong
    // to one build; the hub tells them apart by the clear number (2 for the second).
    std::unique_ptr<HubRegistrationDataMessage> first;
    std::unique_ptr<HubRegistrationDataMessage> second;
    unsigned generation = 0;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        generation = m_autoUpdateGeneration.load();
        if ( m_autoUpdateBlockReady ) {
            first = std::make_unique<HubRegistrationDataMessage>(
                now, m_autoUpdateMessage, m_autoUpdateBlock, false, false, 0 );
        }
        if ( m_autoUpdateBlockSha512Ready ) {
            second = std::make_unique<HubRegistrationDataMessage>(
                now,
                HubRegistrationDataMessage::AutoUpdatePair( AutoUpdateMessageClear( 2 ),
                                                            m_autoUpdateMessageSha512.second ),
                m_autoUpdateBlockSha512, false, false, 0 );
        }
    }
    unsigned sent = 0;
    for ( auto const* item : { first.get(), second.get() } ) {
        if ( item != nullptr ) {
            SendHubItem( endpoint, *item );
            ++sent;
        }
    }
    WriteRecord( *m_hubSettingsLock, m_hubAutoUpdateGenerationSent, request.hubID, generation );
    return sent;
}

unsigned SQLNetConfig::SendHubStringRetries( AbsoluteTime now,
                                             bool diff,
                                             HubGetRegistrationDataMessage const& request,
                                             MessageEndpoint& endpoint,
                                             StopInterface* ) {
    if ( diff && ReadRecord( *m_hubSettingsLock, m_hubStringRetryGenerationSent, request.hubID ) ==
                     m_stringRetryGeneration.Get() ) {
        return 0;
    }
    StringRetryMessage retries;
    unsigned generation = 0;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        generation = m_stringRetryGeneration.Get();
        retries.first.reserve( m_stringRetries.size() );
        for ( EventID const& event : m_stringRetries ) {
            retries.first.emplace_back( event, 0u );
        }
        retries.ttl = m_stringRetryTtl.Get();
    }
    SendHubItem( endpoint,
                 *std::make_unique<HubRegistrationDataMessage>( now, retries, false, false, 0 ) );
    WriteRecord( *m_hubSettingsLock, m_hubStringRetryGenerationSent, request.hubID, generation );
    return 1;
}
