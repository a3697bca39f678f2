// LowestActiveIds.cpp - the signed lowest-active-id settings, kept per kind and id.

#include "Cryptosystem/Authentication.h"
#include "Messages/ContentMessages.h"
#include "Messages/LabeledBlock.h"
#include "Messages/MessageIntents.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/SQLNetConfig.h"

namespace {

// The first protocol version and the build numbers that take the lowest-id settings.
constexpr unsigned FIRST_LOWEST_ID_VERSION = 0x01000314;
constexpr unsigned FIRST_LOWEST_ID_BUILD = 1121;
constexpr unsigned LAST_LOWEST_ID_BUILD = 5999;

}  // namespace

KeptSignedBlock SQLNetConfig::SignLowestIdSetting( AuthenticationCreator& signer,
                                                   WhichLowestID which,
                                                   unsigned id ) const {
    ClientSettingMessageSigned const setting( m_lowestIdSettingNames.at( which ),
                                              ClientSetting{ "", id, false, false } );
    return KeptSignedBlock(
        AuthenticatedBlock( signer, m_protocol, IntendedForClientControl(), setting ) );
}

bool SQLNetConfig::LowestIdInRange( WhichLowestID which, unsigned id ) const {
    auto const range = m_lowestIdRanges.find( which );
    return range != m_lowestIdRanges.end() && range->second.first <= id &&
           id <= range->second.second;
}

void SQLNetConfig::UpdateLowestIDBlocks( unsigned low, unsigned high, WhichLowestID which ) {
    if ( low == 0 ) {
        return;
    }
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_lowestIdRanges[which] = { low, high };
    }
    Owned<AuthenticationCreator*, DisposeByDeleting> signer;
    // Counted in 64 bits so that a range ending at 0xFFFFFFFF ends.
    for ( std::uint64_t next = low; next <= high; ++next ) {
        unsigned const id = static_cast<unsigned>( next );
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            auto const kind = m_lowestIdBlocks.find( which );
            if ( kind != m_lowestIdBlocks.end() && kind->second.count( id ) != 0 ) {
                continue;
            }
        }
        if ( signer.Get() == nullptr ) {
            signer = m_pusher.MakeSigner();
        }
        KeptSignedBlock block = SignLowestIdSetting( *signer, which, id );
        WriteLock const lock = LockForWriting( *m_contentLock );
        // A registration may have stored the same block meanwhile; the first one stays.
        m_lowestIdBlocks[which].emplace( id, std::move( block ) );
    }
    for ( ;; ) {
        unsigned smallest = 0;
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            auto const kind = m_lowestIdBlocks.find( which );
            if ( kind == m_lowestIdBlocks.end() || kind->second.empty() ||
                 kind->second.begin()->first >= low ) {
                break;
            }
            smallest = kind->second.begin()->first;
        }
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_lowestIdBlocks[which].erase( smallest );
    }
}

bool SQLNetConfig::DoLowestID( AbsoluteTime,
                               RequestNetConfigMessage const& request,
                               MessageEndpoint& endpoint,
                               StopInterface* stop,
                               std::string const& label,
                               unsigned lowestId,
                               WhichLowestID which,
                               unsigned buildNumber ) {
    if ( !request.reRegistration || request.version < FIRST_LOWEST_ID_VERSION ||
         buildNumber < FIRST_LOWEST_ID_BUILD || buildNumber > LAST_LOWEST_ID_BUILD ) {
        return false;
    }
    if ( lowestId != 0 ) {
        KeptSignedBlock block;
        bool inRange = false;
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            inRange = LowestIdInRange( which, lowestId );
            auto const kind = m_lowestIdBlocks.find( which );
            if ( inRange && kind != m_lowestIdBlocks.end() ) {
                auto const found = kind->second.find( lowestId );
                if ( found != kind->second.end() ) {
                    block = found->second;
                }
            }
        }
        if ( !inRange ) {
            KORVEL_LOG( 40, label << ": " << m_lowestIdSettingNames.at( which ) << " " << lowestId
                                  << " is outside the active range; not sent" );
        } else {
            if ( block.Empty() ) {
                // A load whose signing failed part way left the id without its block.
                block = SignLowestIdSetting( *m_pusher.MakeSigner(), which, lowestId );
                WriteLock const lock = LockForWriting( *m_contentLock );
                if ( LowestIdInRange( which, lowestId ) ) {
                    m_lowestIdBlocks[which].emplace( lowestId, block );
                }
            }
            KORVEL_LOG(
                40, label << ": Send " << m_lowestIdSettingNames.at( which ) << " " << lowestId );
            SendSignedSetting( endpoint, block );
        }
    }
    return stop != nullptr && stop->IsStopped();
}

std::map<unsigned, KeptSignedBlock> SQLNetConfig::GetLowestIdBlocksForTesting(
    WhichLowestID which ) const {
    ReadLock const lock = LockForReading( *m_contentLock );
    auto const kind = m_lowestIdBlocks.find( which );
    return kind == m_lowestIdBlocks.end() ? std::map<unsigned, KeptSignedBlock>() : kind->second;
}

void SQLNetConfig::SetLowestIdRangeForTesting( WhichLowestID which, unsigned low, unsigned high ) {
    WriteLock const lock = LockForWriting( *m_contentLock );
    m_lowestIdRanges[which] = { low, high };
}
