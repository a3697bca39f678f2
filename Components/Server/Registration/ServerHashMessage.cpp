// ServerHashMessage.cpp - the signed summary of the loaded content that tells agents and zone
// servers when to register again.

#include "Client/Questions/ValueSystem.h"
#include "Config/ClientSettings.h"
#include "Cryptosystem/Authentication.h"
#include "Messages/MessageIntents.h"
#include "Runtime/ReadWriteLock.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/SQLNetConfig.h"

namespace {

// Equal unless one of the first four fields differs or a highest id changed to another id than
// 0: an id falling to 0 (the last question of its kind gone) is no reason to make agents register.
bool SameServerHash( ServerHashMessageSigned const& kept, ServerHashMessageSigned const& fresh ) {
    auto const same = []( unsigned keptId, unsigned freshId ) {
        return freshId == 0 || freshId == keptId;
    };
    return fresh.epochHash == kept.epochHash && fresh.settingsHash == kept.settingsHash &&
           fresh.valuesHash == kept.valuesHash && fresh.sensorsHash == kept.sensorsHash &&
           same( kept.highestQuestionID, fresh.highestQuestionID ) &&
           same( kept.highestActionID, fresh.highestActionID ) &&
           same( kept.highestActionStopID, fresh.highestActionStopID );
}

}  // namespace

bool SQLNetConfig::GetNewServerHashMessage(
    std::pair<ServerHashMessageClear, ServerHashMessageSigned>& message, AuthenticatedBlock& block ) {
    AtomicExchangeable<unsigned> const* const loaded[] = {
        &m_valuesAndSettingsLoaded, &m_questionsLoaded, &m_actionsLoaded, &m_actionStopsLoaded,
        &m_packagesLoaded,          &m_sensorsLoaded,
    };
    for ( AtomicExchangeable<unsigned> const* flag : loaded ) {
        if ( flag->Get() == 0 ) {
            return false;
        }
    }
    if ( m_configLoaded.load() == 0 ) {
        return false;
    }

    ServerHashMessage fresh( ServerHashMessageClear( 1 ), ServerHashMessageSigned() );
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        ServerHashMessageSigned& content = fresh.second;
        content.epochHash = m_databaseEpochHash;
        content.settingsHash = m_clientSettings.GetSettingsHash();
        content.valuesHash = m_valueSystem.GetValueSystemHash();
        content.sensorsHash = m_includeTempSensorsInServerHash.load() != 0 ? m_sensorSuperHash
                                                                           : m_sensorSuperHashNoTemp;
        content.highestQuestionID = m_highestQuestionId;
        content.highestActionID = m_highestActionId;
        content.highestActionStopID = m_highestActionStopId;
        // A kept block exists once a message was signed; the kept message is all zeros before.
        if ( m_serverHashBlock.Token().size() != 0 &&
             SameServerHash( m_serverHashMessage.second, content ) ) {
            message = m_serverHashMessage;
            block = m_serverHashBlock;
            return false;
        }
    }

    // Signed outside the lock; two racing callers may both sign, and the later store wins.
    AuthenticatedBlock signedBlock;
    {
        Owned<AuthenticationCreator*, DisposeByDeleting> const signer = m_pusher.MakeSigner();
        signedBlock = AuthenticatedBlock( *signer, m_protocol, IntendedForClientControl(),
                                          fresh.second );
    }
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_serverHashMessage = fresh;
        m_serverHashBlock = signedBlock;
    }
    ReadLock const lock = LockForReading( *m_contentLock );
    message = m_serverHashMessage;
    block = m_serverHashBlock;
    return true;
}

void SQLNetConfig::SetServerHashContentForTesting( ServerHashMessageSigned const& content ) {
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_databaseEpochHash = content.epochHash;
        m_sensorSuperHash = content.sensorsHash;
        m_sensorSuperHashNoTemp = content.sensorsHash;
        m_highestQuestionId = content.highestQuestionID;
        m_highestActionId = content.highestActionID;
        m_highestActionStopId = content.highestActionStopID;
    }
    SetContentLoadedForTesting( 0x7F );
}

void SQLNetConfig::SetContentLoadedForTesting( unsigned mask ) {
    AtomicExchangeable<unsigned>* const loaded[] = {
        &m_valuesAndSettingsLoaded, &m_questionsLoaded, &m_actionsLoaded, &m_actionStopsLoaded,
        &m_packagesLoaded,          &m_sensorsLoaded,
    };
    for ( unsigned i = 0; i < 6; ++i ) {
        *loaded[i] = ( mask >> i ) & 1u;
    }
    m_configLoaded.store( ( mask >> 6 ) & 1u );
}
