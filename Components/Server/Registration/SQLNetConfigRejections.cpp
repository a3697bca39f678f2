// SQLNetConfigRejections.cpp - the replies that end a registration instead of its content: the
// key rotation for an agent holding an old server key, and the version rejection with its
// auto-update offer.

#include "Messages/ActionMessage.h"
#include "Messages/ContentMessages.h"
#include "Messages/TimeCodecs.h"
#include "Runtime/Clock.h"
#include "Runtime/ReadWriteLock.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/SQLNetConfig.h"

namespace {

// Versions that may be offered an update, the first that takes the SHA-256 variant, and the
// first that takes the signed BADVERSION block.
constexpr unsigned HIGHEST_VERSION_NOT_UPDATED = 0x01000084;
constexpr unsigned FIRST_SHA256_UPDATE_VERSION = 0x01000206;
constexpr unsigned FIRST_SIGNED_SETTING_VERSION = 0x01000050;

}  // namespace

bool SQLNetConfig::DoBadPublicKey( AbsoluteTime,
                                   RequestNetConfigMessage const& request,
                                   MessageEndpoint& endpoint,
                                   StopInterface*,
                                   std::string const& label ) {
    KeptSignedBlock block;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        auto const found =
            m_oldKeyActionBlocks.find( request.counters.Get( ActivityCounters::serverKeyChecksum ) );
        if ( found == m_oldKeyActionBlocks.end() ) {
            return true;
        }
        block = found->second;
    }
    KORVEL_LOG( 40, label << ": Send Action Message to set new public key" );
    SocketAddress const& nat = endpoint.GetSendAddress().NATAddress();
    RegistrationReply reply( m_messageSender, endpoint );
    reply.SendSignedPairNow( ActionMessageClear( 1 ), block );
    reply.SendNow( IntendedForClientControl(),
                   AddNetConfigMessage( 1, ClientAddress( request.address, nat ), 0, 0 ) );
    reply.SendNow( IntendedForClientControl(), EndNetConfigMessage( 0, nat, m_clock.Now() ) );
    return true;
}

bool SQLNetConfig::DoBadVersion( AbsoluteTime,
                                 RequestNetConfigMessage const& request,
                                 MessageEndpoint& endpoint,
                                 StopInterface*,
                                 std::string const& label,
                                 bool force ) {
    unsigned const version = request.version;
    bool const forced = m_forceBadVersion.load() != 0;
    if ( version == TheMinClientVersion() && !forced && !force ) {
        return false;
    }
    bool updateReady = false;
    bool sha512Ready = false;
    bool updateEnabled = false;
    bool downgradeEnabled = false;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        updateReady = m_autoUpdateBlockReady;
        sha512Ready = m_autoUpdateBlockSha512Ready;
        updateEnabled = m_autoUpdateEnabled;
        downgradeEnabled = m_autoDowngradeEnabled;
    }
    if ( m_autoUpdateLoaded.load() == 0 ) {
        KORVEL_LOG( 80, label << ": Mismatched version, auto update not loaded, so just send bad "
                                 "version block and exit." );
    } else if ( ( version < TheMinClientVersion() || ( !force && downgradeEnabled ) ) &&
                version > HIGHEST_VERSION_NOT_UPDATED && !forced && updateEnabled ) {
        bool const sha512 = version < FIRST_SHA256_UPDATE_VERSION;
        if ( sha512 ? sha512Ready : updateReady ) {
            KeptSignedBlock update;
            {
                ReadLock const lock = LockForReading( *m_contentLock );
                update = KeptSignedBlock( sha512 ? m_autoUpdateBlockSha512 : m_autoUpdateBlock );
            }
            KORVEL_LOG( 40, label << ": Send auto update message" );
            RegistrationReply( m_messageSender, endpoint )
                .SendSignedPairNow( AutoUpdateMessageClear( 1 ), update );
        }
    }
    if ( version < FIRST_SIGNED_SETTING_VERSION ) {
        // Agents this old take the setting in the open.
        ClientSettingMessageClear clear;
        clear.ttl = 1;
        std::pair<ClientSettingMessageClear, ClientSettingMessageSigned> const setting(
            clear, ClientSettingMessageSigned( "BADVERSION__ServerRequiredVersionNumber",
                                               ClientSetting{ "", TheMinClientVersion(), false,
                                                              false } ) );
        KORVEL_LOG( 40, label << ": Send unsigned BADVERSION setting" );
        RegistrationReply( m_messageSender, endpoint ).SendNow( IntendedForClientControl(), setting );
    } else {
        KORVEL_LOG( 40, label << ": Send BADVERSION setting" );
        SendSignedSetting( endpoint, m_badVersionBlock );
    }
    return true;
}

void SQLNetConfig::SendSignedSetting( MessageEndpoint& endpoint, KeptSignedBlock const& block ) {
    ClientSettingMessageClear clear;
    clear.ttl = 1;
    RegistrationReply( m_messageSender, endpoint ).SendSignedPairNow( clear, block );
}
