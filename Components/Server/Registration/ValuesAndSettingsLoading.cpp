// ValuesAndSettingsLoading.cpp - the value system, the client and hub settings and the content
// keys, copied from the pusher and kept as signed blocks that follow changes only.

#include <algorithm>
#include <memory>
#include <string_view>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/Fnv1a.h"
#include "Foundation/OctetRangeSource.h"
#include "Messages/Evidence.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/MessageIntents.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Topology/NetworkConfig.h"

namespace {

// The server setting whose text carries "requireSignedContent" and the "pubkey=" entries.
constexpr char kContentSigningSetting[] = "ContentSigningKeys";
constexpr std::string_view kRequireMarker = "requireSignedContent";
constexpr std::string_view kKeyEntry = "pubkey=";
// Longer key texts are not keys: they are skipped unparsed.
constexpr std::size_t kLongestKeyText = 131069;

// The signer of one load: made by the pusher the first time the load needs it, released with
// the load.
class LoadSigner {
public:
    explicit LoadSigner( SQLControlMessagePusher& pusher ) : m_pusher( pusher ) {}

    AuthenticationCreator& Get() {
        if ( m_signer.Get() == nullptr ) {
            m_signer = m_pusher.MakeSigner();
        }
        return *m_signer;
    }

private:
    SQLControlMessagePusher& m_pusher;
    Owned<AuthenticationCreator*, DisposeByDeleting> m_signer;
};

// The block in its in-place form only for the moment of signing: it takes 65 KiB.
template <typename T>
KeptSignedBlock SignKept( AuthenticationCreator& signer,
                          HypothesisProtocol_1 const& protocol,
                          T const& message ) {
    auto const block =
        std::make_unique<AuthenticatedBlock>( signer, protocol, IntendedForClientControl(), message );
    return KeptSignedBlock( *block );
}

// A hexadecimal digit of either case; any other character counts as 0.
std::uint8_t HexValue( char c ) {
    if ( c >= '0' && c <= '9' ) {
        return static_cast<std::uint8_t>( c - '0' );
    }
    if ( c >= 'A' && c <= 'F' ) {
        return static_cast<std::uint8_t>( c - 'A' + 10 );
    }
    if ( c >= 'a' && c <= 'f' ) {
        return static_cast<std::uint8_t>( c - 'a' + 10 );
    }
    return 0;
}

// Two characters per octet from the start; a final unpaired character is dropped.
std::vector<std::uint8_t> DecodeKeyText( std::string_view text ) {
    std::vector<std::uint8_t> octets;
    octets.reserve( text.size() / 2 );
    for ( std::size_t i = 0; i + 1 < text.size(); i += 2 ) {
        octets.push_back( static_cast<std::uint8_t>( HexValue( text[i] ) << 4 | HexValue( text[i + 1] ) ) );
    }
    return octets;
}

// The key texts of the content-signing text joined by ",": each runs from just after "pubkey="
// to the next "," or the end.
std::string JoinKeyTexts( std::string const& text ) {
    std::string joined;
    for ( std::size_t at = text.find( kKeyEntry ); at != std::string::npos;
          at = text.find( kKeyEntry, at + 1 ) ) {
        std::size_t const start = at + kKeyEntry.size();
        std::size_t const end = std::min( text.find( ',', start ), text.size() );
        if ( !joined.empty() ) {
            joined += ',';
        }
        joined.append( text, start, end - start );
    }
    return joined;
}

std::vector<Owned<PublicKey*, DisposeByDeleting>> ParseContentKeys( std::string const& joined ) {
    std::vector<Owned<PublicKey*, DisposeByDeleting>> keys;
    if ( joined.empty() ) {
        return keys;
    }
    std::size_t start = 0;
    for ( ;; ) {
        std::size_t const comma = joined.find( ',', start );
        std::string_view const piece =
            std::string_view( joined ).substr( start, comma == std::string::npos ? std::string::npos
                                                                                 : comma - start );
        if ( piece.size() <= kLongestKeyText ) {
            try {
                std::vector<std::uint8_t> const octets = DecodeKeyText( piece );
                OctetRangeSource source(
                    Range<std::uint8_t const*>( octets.data(), octets.data() + octets.size() ) );
                keys.emplace_back( KorvelCryptosystem()->NewPublicKey( source ) );
            } catch ( ... ) {
                KORVEL_LOG( 0, "Unable to read public key for signed content. "
                                   << WhatOfCaughtException() );
            }
        }
        if ( comma == std::string::npos ) {
            return keys;
        }
        start = comma + 1;
    }
}

// The low half of 64-bit FNV-1a over the text of "DatabaseEpoch", exact case; 0 without it.
unsigned DatabaseEpochHash( ClientSettings const& settings ) {
    auto const found = settings.GetSettings().find( "DatabaseEpoch" );
    return found == settings.GetSettings().end() ? 0u : Fnv1aLow32( found->second.textValue );
}

bool BeginsWith( std::string const& text, std::string_view prefix ) {
    return text.compare( 0, prefix.size(), prefix ) == 0;
}

// The client settings with the zone-server values derived from the server settings, then the
// server settings meant for zone servers and hubs as they are.
ClientSettings MakeHubSettings( ClientSettings const& client,
                                ClientSettings const& server,
                                unsigned nodeCount,
                                NetworkConfig& network ) {
    ClientSettings hub = client;
    unsigned const ttl = nodeCount < 1000 ? nodeCount + 1 : 1000;
    // A divisor of 0 would stop the loader for good; it counts as 1.
    unsigned const fixedCount = std::max( network.hubFixedClientStatusCount.Get(), 1u );
    unsigned const interval = std::max( server.GetNumericValue( "hub_thread_interval", 5 ), 1u );
    unsigned const maxAge = server.GetNumericValue( "max_registration_age", 1 );
    auto const set = [&hub]( char const* name, unsigned value ) { hub.SetSetting( name, value, true ); };
    auto const copy = [&]( char const* name, char const* from, unsigned fallback ) {
        set( name, server.GetNumericValue( from, fallback ) );
    };
    set( "zs_global_node_count", nodeCount + 1 );
    set( "zs_max_registration_age_seconds",
         60u * ( 60u * nodeCount / fixedCount / interval + 1u + maxAge ) );
    copy( "zs_sensor_max_diff_tries", "sensor_max_diff_tries", 4 );
    copy( "zs_max_full_refresh_question_count", "max_full_refresh_question_count", 100 );
    copy( "zs_sensor_ttl", "sensor_ttl", ttl );
    copy( "zs_action_initial_ttl", "action_initial_ttl", ttl );
    copy( "zs_string_retry_initial_ttl", "string_retry_initial_ttl", ttl );
    copy( "zs_question_initial_ttl", "question_initial_ttl", ttl );
    copy( "zs_auto_update_flag", "auto_update_flag", 0 );
    copy( "zs_auto_downgrade_flag", "auto_downgrade_flag", 0 );
    copy( "zs_force_bad_version_flag", "force_bad_version_flag", 0 );
    copy( "zs_sensor_diff_history", "zs_sensor_diff_history", 100 );
    copy( "zs_computer_id_collision_tolerance", "computer_id_collision_tolerance", 0 );
    set( "zs_address_mask", network.addressMask.Get() );
    set( "zs_address_port_mask", network.addressPortMask.Get() );
    set( "zs_nat_address_mask", network.natAddressMask.Get() );
    set( "zs_nat_address_port_mask", network.natAddressPortMask.Get() );
    copy( "zs_string_cache_unload_after_idle_interval", "string_cache_unload_after_idle_interval",
          691200 );
    copy( "zs_strings_check_collision_threshold", "strings_check_collision_threshold", 10000 );
    copy( "zs_enable_collision_detection", "enable_collision_detection", 0 );
    copy( "zs_default_client_build_version", "default_client_build_version", 1579 );
    for ( auto const& [name, setting] : server.GetSettings() ) {
        if ( name.size() > 4 && ( BeginsWith( name, "zs_" ) || BeginsWith( name, "hub_" ) ) ) {
            hub.SetSetting( name, setting );
        }
    }
    return hub;
}

// Erases the blocks of the settings that fresh lacks, then signs each setting of fresh that has
// no block or differs from the one held. Reads under the read side, stores under the write
// side, signs outside the lock. False when a stop ended it.
template <typename Sign>
bool UpdateSettingBlocks( ReadWriteLock& lock,
                          ClientSettings const& fresh,
                          ClientSettings const& held,
                          std::map<std::string, KeptSignedBlock>& blocks,
                          StopInterface& stop,
                          Sign const& sign ) {
    std::vector<std::string> named;
    {
        ReadLock const read = LockForReading( lock );
        for ( auto const& entry : blocks ) {
            named.push_back( entry.first );
        }
    }
    for ( std::string const& name : named ) {
        if ( fresh.GetSettings().count( name ) == 0 ) {
            WriteLock const write = LockForWriting( lock );
            blocks.erase( name );
        }
    }
    for ( auto const& [name, setting] : fresh.GetSettings() ) {
        if ( stop.IsStopped() ) {
            return false;
        }
        {
            ReadLock const read = LockForReading( lock );
            auto const old = held.GetSettings().find( name );
            if ( blocks.count( name ) != 0 && old != held.GetSettings().end() &&
                 SameValue( old->second, setting ) ) {
                continue;
            }
        }
        KeptSignedBlock block = sign( ClientSettingMessageSigned( name, setting ) );
        WriteLock const write = LockForWriting( lock );
        blocks[name] = std::move( block );
    }
    return true;
}

// Whether the settings hold a name that the snapshot lacks or holds with another value.
bool GainedOrChanged( ClientSettings const& settings, ClientSettings const& snapshot ) {
    for ( auto const& [name, setting] : settings.GetSettings() ) {
        auto const found = snapshot.GetSettings().find( name );
        if ( found == snapshot.GetSettings().end() || !SameValue( found->second, setting ) ) {
            return true;
        }
    }
    return false;
}

// The pusher's three collections, each copied under the pusher's lock.
struct PusherCopies {
    explicit PusherCopies( SQLControlMessagePusher& pusher ) {
        pusher.CopyValueSystem( values );
        pusher.CopyClientSettings( client );
        pusher.CopyServerSettings( server );
    }

    ValueSystem values;
    ClientSettings client;
    ClientSettings server;
};

}  // namespace

void SQLNetConfig::DoLoadValuesAndSettings( StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        return;
    }
    PusherCopies copies( m_pusher );
    ValueSystem& values = copies.values;
    ClientSettings& client = copies.client;
    ClientSettings& server = copies.server;

    LoadSigner signer( m_pusher );
    auto const sign = [this, &signer]( auto const& message ) {
        KeptSignedBlock block = SignKept( signer.Get(), m_protocol, message );
        m_settingsSignatures.fetch_add( 1 );
        return block;
    };

    bool controlsChanged = false;
    std::string oldKeysText;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        // Numeric equality: a NaN control is never equal, so it fails validation below.
        controlsChanged = !( values.GetVolumeControls() == m_valueSystem.GetVolumeControls() );
        oldKeysText = m_contentKeysText;
    }
    if ( controlsChanged ) {
        values.GetVolumeControls().Validate();
        KeptSignedBlock block = sign( ValueThresholdMessageSigned{ values.GetVolumeControls() } );
        KORVEL_LOG( 40, "Signed value threshold: " << values.GetVolumeControls() );
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_valueSystem.SetVolumeControls( values.GetVolumeControls() );
        m_valueThresholdLoaded = true;
        m_valueThresholdBlock = std::move( block );
    }

    std::vector<EventID> signedEvents;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        for ( auto const& entry : m_eventValueBlocks ) {
            signedEvents.push_back( entry.first );
        }
    }
    for ( EventID const& event : signedEvents ) {
        if ( values.EventValues().count( event ) == 0 ) {
            WriteLock const lock = LockForWriting( *m_contentLock );
            m_eventValueBlocks.erase( event );
        }
    }
    for ( auto const& [event, value] : values.EventValues() ) {
        if ( stop.IsStopped() ) {
            return;
        }
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            auto const held = m_valueSystem.EventValues().find( event );
            if ( m_eventValueBlocks.count( event ) != 0 && held != m_valueSystem.EventValues().end() &&
                 held->second == value ) {
                continue;
            }
        }
        EventValueMessageSigned message;
        message.event = event;
        message.value = value;
        KeptSignedBlock block = sign( message );
        KORVEL_LOG( 40, "Signed event value " << event << ": " << value );
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_eventValueBlocks[event] = std::move( block );
    }
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        std::swap( values, m_valueSystem );
    }

    bool thresholdLoaded = false;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        thresholdLoaded = m_valueThresholdLoaded;
    }
    if ( thresholdLoaded ) {
        // The groups the group-data cache lists are signed and kept here once the service is
        // given that cache; until then none is listed, so every cached group goes.
        std::set<unsigned> const listedGroups;
        m_computerGroups.RemoveGroupsNotInSet( listedGroups );
    }
    if ( stop.IsStopped() ) {
        return;
    }

    std::string const signingText = server.GetTextValue( kContentSigningSetting, "" );
    bool const signedContentRequired = signingText.find( kRequireMarker ) != std::string::npos;
    bool keysChanged = false;
    std::string keysText;
    std::vector<Owned<PublicKey*, DisposeByDeleting>> keys;
    if ( signedContentRequired ) {
        keysText = JoinKeyTexts( signingText );
        if ( keysText != oldKeysText ) {
            keysChanged = true;
            keys = ParseContentKeys( keysText );
        }
    }
    if ( stop.IsStopped() ) {
        return;
    }

    if ( !UpdateSettingBlocks( *m_contentLock, client, m_clientSettings, m_clientSettingBlocks, stop,
                               sign ) ) {
        return;
    }
    ClientSettings hub =
        MakeHubSettings( client, server, m_estimatedNodeCount.load(), m_networkConfig );
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        std::swap( client, m_clientSettings );
        m_signedContentRequired = signedContentRequired;
        if ( keysChanged ) {
            m_contentKeysText = keysText;
            std::swap( keys, m_contentKeys );
        }
        m_signContent = server.GetNumericValue( "SignContentFlag", 0 ) != 0;
    }
    // The replaced keys go outside the lock.
    keys.clear();

    unsigned const hubHash = hub.GetSettingsHash();
    if ( hubHash != m_hubSettingsHash.Get() ) {
        if ( !UpdateSettingBlocks( *m_hubSettingsLock, hub, m_hubSettings, m_hubSettingBlocks, stop,
                                   sign ) ) {
            return;
        }
        WriteLock const lock = LockForWriting( *m_hubSettingsLock );
        std::swap( hub, m_hubSettings );
        m_hubSettingsHash = hubHash;
    }

    m_registrationConnectionLimit = server.GetNumericValue( "RegistrationConnectionLimit", 1000 );
    m_countShutdownFlag = server.GetNumericValue( "CountShutdownFlag", 0 );
    unsigned epochHash = 0;
    bool epochChanged = false;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        epochHash = DatabaseEpochHash( m_clientSettings );
        epochChanged = epochHash != m_databaseEpochHash;
    }
    if ( epochChanged ) {
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_databaseEpochHash = epochHash;
    }
    m_maxDeletedBlocks = server.GetNumericValue( "MaxDeletedBlocks", 65536 );
    m_loadValuesInterval = server.GetNumericValue( "load_values_interval", 61 );
    m_valuesAndSettingsLoaded = 1;
}

bool SQLNetConfig::GetSettingsDirtyFlag() {
    PusherCopies copies( m_pusher );
    ValueSystem& values = copies.values;
    ClientSettings& client = copies.client;
    ClientSettings& server = copies.server;
    bool valuesChanged =
        !( values.GetVolumeControls() == m_settingsSnapshotValues.GetVolumeControls() );
    for ( auto const& [event, value] : values.EventValues() ) {
        auto const found = m_settingsSnapshotValues.EventValues().find( event );
        valuesChanged = valuesChanged || found == m_settingsSnapshotValues.EventValues().end() ||
                        !( found->second == value );
    }
    if ( valuesChanged ) {
        m_settingsSnapshotValues = std::move( values );
        return true;
    }
    if ( GainedOrChanged( client, m_settingsSnapshotClient ) ) {
        m_settingsSnapshotClient = std::move( client );
        return true;
    }
    if ( GainedOrChanged( server, m_settingsSnapshotServer ) ) {
        m_settingsSnapshotServer = std::move( server );
        return true;
    }
    return false;
}

// ---- Views for tests.

std::map<EventID, KeptSignedBlock> SQLNetConfig::GetEventValueBlocksForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_eventValueBlocks;
}

std::map<std::string, KeptSignedBlock> SQLNetConfig::GetClientSettingBlocksForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_clientSettingBlocks;
}

std::map<std::string, KeptSignedBlock> SQLNetConfig::GetHubSettingBlocksForTesting() const {
    ReadLock const lock = LockForReading( *m_hubSettingsLock );
    return m_hubSettingBlocks;
}

ClientSettings SQLNetConfig::GetHubSettingsForTesting() const {
    ReadLock const lock = LockForReading( *m_hubSettingsLock );
    return m_hubSettings;
}

KeptSignedBlock SQLNetConfig::GetValueThresholdBlockForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_valueThresholdBlock;
}

unsigned SQLNetConfig::GetDatabaseEpochHashForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_databaseEpochHash;
}

SQLNetConfig::ContentKeysView SQLNetConfig::GetContentKeysForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    ContentKeysView view;
    for ( auto const& key : m_contentKeys ) {
        view.keys.push_back( key.Get() );
    }
    view.text = m_contentKeysText;
    view.required = m_signedContentRequired;
    view.signContent = m_signContent;
    return view;
}
