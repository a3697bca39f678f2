// SettingsReplies.cpp - the client settings and the value system sent to a registering agent.

#include "Messages/Evidence.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Network/SocketAddress.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/SQLNetConfig.h"

namespace {

bool Stopped( StopInterface* stop ) {
    return stop != nullptr && stop->IsStopped();
}

// Kept blocks of the content travel with a clear part of 1.
ClientSettingMessageClear SettingClear() {
    ClientSettingMessageClear clear;
    clear.ttl = 1;
    return clear;
}

EventValueMessageClear EventValueClear() {
    EventValueMessageClear clear;
    clear.clearNumber = 1;
    return clear;
}

// A copy of the kept block of the key, taken under the read side; empty when there is none.
template <typename Key>
KeptSignedBlock CopyKept( ReadWriteLock& lock,
                          std::map<Key, KeptSignedBlock> const& blocks,
                          Key const& key ) {
    ReadLock const read = LockForReading( lock );
    auto const found = blocks.find( key );
    return found == blocks.end() ? KeptSignedBlock() : found->second;
}

}  // namespace

bool SQLNetConfig::DoSettings( AbsoluteTime,
                               RequestNetConfigMessage const& request,
                               MessageEndpoint& endpoint,
                               StopInterface* stop,
                               std::string const& label ) {
    if ( m_valuesAndSettingsLoaded.Get() == 0 ) {
        KORVEL_LOG( 80, label << ": Skipped sending values and settings because not loaded." );
        return false;
    }
    KORVEL_LOG( 80, label << ": Send ClientSettings" );
    ClientSettings settings;
    unsigned fullHash = 0;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        settings = m_clientSettings;
        fullHash = settings.GetSettingsHash();
    }
    // Agents keep the server-name script apart from their settings, so their hash lacks it.
    unsigned reducedHash = fullHash;
    if ( settings.GetSettings().count( "ServerNameScript" ) != 0 ) {
        std::map<std::string, ClientSetting> reduced = settings.GetSettings();
        reduced.erase( "ServerNameScript" );
        reducedHash = GetSettingsHash( std::move( reduced ) );
    }
    if ( request.settingsHash == fullHash || request.settingsHash == reducedHash ||
         settings.GetSettings().empty() ) {
        return false;
    }
    RegistrationReply reply( m_messageSender, endpoint );
    ClientSettingMessageClear const clear = SettingClear();
    for ( auto const& [name, setting] : settings.GetSettings() ) {
        if ( setting.isText ) {
            KORVEL_LOG( 40, label << ": Send Init ClientSetting  Name=" << name
                                  << " TextValue=" << setting.textValue
                                  << " Override=" << ( setting.isOverride ? "true" : "false" ) );
        } else {
            KORVEL_LOG( 40, label << ": Send Init ClientSetting  Name=" << name
                                  << " NumericValue=" << setting.numericValue
                                  << " Override=" << ( setting.isOverride ? "true" : "false" ) );
        }
        KeptSignedBlock const block = CopyKept( *m_contentLock, m_clientSettingBlocks, name );
        if ( !block.Empty() ) {
            reply.AddSignedPair( clear, block );
        }
        if ( Stopped( stop ) ) {
            return true;
        }
    }
    reply.Flush();
    return false;
}

bool SQLNetConfig::DoValueSystem( AbsoluteTime,
                                  RequestNetConfigMessage const& request,
                                  MessageEndpoint& endpoint,
                                  StopInterface* stop,
                                  std::string const& label,
                                  std::string const& computerName ) {
    if ( m_valuesAndSettingsLoaded.Get() == 0 ) {
        return false;
    }
    bool differs = false;
    std::map<EventID, double> eventValues;
    KeptSignedBlock threshold;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        differs = m_valueSystem.GetValueSystemHash() != request.valuesHash;
        if ( differs ) {
            eventValues = m_valueSystem.EventValues();
            if ( m_valueThresholdLoaded ) {
                threshold = m_valueThresholdBlock;
            }
        }
    }
    RegistrationReply reply( m_messageSender, endpoint );
    EventValueMessageClear const clear = EventValueClear();
    if ( differs ) {
        if ( !threshold.Empty() ) {
            KORVEL_LOG( 40, label << ": Send Init value threshold." );
            ValueThresholdMessageClear thresholdClear;
            thresholdClear.value = 1;
            reply.AddSignedPair( thresholdClear, threshold );
        }
        for ( auto const& [event, value] : eventValues ) {
            // Agents count an event without a value as 0.0 already.
            if ( value != 0.0 ) {
                KeptSignedBlock const block = CopyKept( *m_contentLock, m_eventValueBlocks, event );
                if ( !block.Empty() ) {
                    reply.AddSignedPair( clear, block );
                }
            }
            if ( Stopped( stop ) ) {
                return true;
            }
        }
    }
    SocketAddress const& address = request.address;
    if ( address.Family().HasIP6( address.Storage() ) ) {
        for ( KeptSignedBlock const& block : m_computerGroups.GetEventValuesForComputer(
                  address.Family().IP6( address.Storage() ).Address(), computerName ) ) {
            reply.AddSignedPair( clear, block );
        }
    }
    reply.Flush();
    return false;
}
