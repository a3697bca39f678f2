// HubContentSenders.cpp - the questions, actions, action stops, sensors and computer groups of a
// hub reply, each sent as the loaders signed it for agents. Everything is copied under the read
// side of a lock and sent after the lock is released, so a slow hub never holds up the loaders.

#include <memory>
#include <utility>

#include "Client/Sensors/SensorEvaluationInterface.h"
#include "Cryptosystem/Authentication.h"
#include "Messages/LabeledBlock.h"
#include "Messages/MessageIntents.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/HubRecords.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Registration/SensorBlockMessages.h"

namespace {

constexpr unsigned kTopOfSpace = 0xFFFFFFFFu;

// The item of one question, action or action stop; items are large, so they live on the heap.
std::unique_ptr<HubRegistrationDataMessage> MakeHubItem( AbsoluteTime now,
                                                         QueryMessage const& question,
                                                         KeptSignedBlock const& ) {
    return std::make_unique<HubRegistrationDataMessage>( now, question, false, false, 0 );
}

std::unique_ptr<HubRegistrationDataMessage> MakeHubItem( AbsoluteTime now,
                                                         ActionMessageSigned const& action,
                                                         KeptSignedBlock const& block ) {
    return std::make_unique<HubRegistrationDataMessage>(
        now, HubRegistrationDataMessage::ActionPair( ActionMessageClear( 1 ), action ),
        block.ToAuthenticatedBlock(), false, false, 0 );
}

std::unique_ptr<HubRegistrationDataMessage> MakeHubItem( AbsoluteTime now,
                                                         ActionStopMessageSigned const& stop,
                                                         KeptSignedBlock const& block ) {
    return std::make_unique<HubRegistrationDataMessage>(
        now, HubRegistrationDataMessage::ActionStopPair( ActionStopMessageClear( 1 ), stop ),
        block.ToAuthenticatedBlock(), false, false, 0 );
}

std::unique_ptr<HubRegistrationDataMessage> MakeSensorItem( AbsoluteTime now,
                                                            AddSensorMessageSigned const& sensor,
                                                            KeptSignedBlock const& block ) {
    return std::make_unique<HubRegistrationDataMessage>(
        now, HubRegistrationDataMessage::SensorPair( AddSensorMessageClear( 1 ), sensor ),
        block.ToAuthenticatedBlock(), false, false, 0 );
}

// A copy of the id's block, empty when there is none.
KeptSignedBlock FindKept( std::map<unsigned, KeptSignedBlock> const& blocks, unsigned id ) {
    auto const found = blocks.find( id );
    return found == blocks.end() ? KeptSignedBlock() : found->second;
}

}  // namespace

template <typename Message>
struct SQLNetConfig::HubContentKind {
    std::set<unsigned> SQLNetConfig::*activeIds;
    std::map<unsigned, Message> SQLNetConfig::*messages;
    // Null for questions, which travel as they are, without a block.
    std::map<unsigned, KeptSignedBlock> SQLNetConfig::*blocks;
    std::map<unsigned, std::set<unsigned>> SQLNetConfig::*record;
    WhichLowestID lowestKind;
    char const* messageName;
    char const* missingBlockText;
};

template <typename Message>
unsigned SQLNetConfig::SendHubContent( AbsoluteTime now,
                                       bool diff,
                                       unsigned hubId,
                                       MessageEndpoint& endpoint,
                                       HubContentKind<Message> const& kind ) {
    // The message with its block, or nothing counted when the block is gone.
    auto const sendItem = [&]( unsigned id, Message const& message, KeptSignedBlock const& block ) {
        if ( kind.blocks != nullptr && block.Empty() ) {
            KORVEL_LOG( 20, kind.missingBlockText << id );
            return 0u;
        }
        KORVEL_LOG( 40, "Send Hub " << kind.messageName << " ID=" << id );
        SendHubItem( endpoint, *MakeHubItem( now, message, block ) );
        return 1u;
    };
    unsigned count = 0;

    if ( !diff ) {
        std::map<unsigned, Message> messages;
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            messages = this->*kind.messages;
        }
        std::set<unsigned> sent;
        for ( auto const& [id, message] : messages ) {
            sent.insert( sent.end(), id );
            KeptSignedBlock block;
            if ( kind.blocks != nullptr ) {
                ReadLock const lock = LockForReading( *m_contentLock );
                block = FindKept( this->*kind.blocks, id );
            }
            count += sendItem( id, message, block );
        }
        // Ids whose block was missing count as sent, so that no changes-only request retries them.
        WriteRecord( *m_hubSettingsLock, this->*kind.record, hubId, std::move( sent ) );
        return count;
    }

    std::set<unsigned> active;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        active = this->*kind.activeIds;
    }
    std::set<unsigned> const known = ReadRecord( *m_hubSettingsLock, this->*kind.record, hubId );
    std::string const& lowestName = m_lowestIdSettingNames.at( kind.lowestKind );
    bool touched = false;
    for ( unsigned const id : active ) {
        if ( known.count( id ) != 0 ) {
            continue;
        }
        std::unique_ptr<Message> message;
        KeptSignedBlock block;
        KeptSignedBlock lowest;
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            auto const found = ( this->*kind.messages ).find( id );
            if ( found != ( this->*kind.messages ).end() ) {
                message = std::make_unique<Message>( found->second );
                if ( kind.blocks != nullptr ) {
                    block = FindKept( this->*kind.blocks, id );
                }
            }
            auto const lowestBlocks = m_lowestIdBlocks.find( kind.lowestKind );
            if ( lowestBlocks != m_lowestIdBlocks.end() ) {
                lowest = FindKept( lowestBlocks->second, id );
            }
        }
        if ( message != nullptr ) {
            touched = true;
            count += sendItem( id, *message, block );
        }
        if ( !lowest.Empty() ) {
            KORVEL_LOG( 40, "Send Hub " << lowestName << " " << id );
            SendHubNumberSettingItem( now, endpoint, lowestName, id, lowest );
            ++count;
        }
    }
    // Untouched, the record stays: an id whose message was not there yet is offered again.
    if ( touched ) {
        WriteRecord( *m_hubSettingsLock, this->*kind.record, hubId, std::move( active ) );
    }
    return count;
}

unsigned SQLNetConfig::SendHubQuestions( AbsoluteTime now,
                                         bool diff,
                                         HubGetRegistrationDataMessage const& request,
                                         MessageEndpoint& endpoint,
                                         StopInterface* ) {
    HubContentKind<QueryMessage> const kind{ &SQLNetConfig::m_questionIds,
                                             &SQLNetConfig::m_questionMessages,
                                             nullptr,
                                             &SQLNetConfig::m_hubQuestionIdsSent,
                                             LowestQuestionID,
                                             "QueryMessage",
                                             "" };
    return SendHubContent( now, diff, request.hubID, endpoint, kind );
}

unsigned SQLNetConfig::SendHubActions( AbsoluteTime now,
                                       bool diff,
                                       HubGetRegistrationDataMessage const& request,
                                       MessageEndpoint& endpoint,
                                       StopInterface* ) {
    HubContentKind<ActionMessageSigned> const kind{
        &SQLNetConfig::m_actionIds,         &SQLNetConfig::m_actionMessages,
        &SQLNetConfig::m_actionBlocks,      &SQLNetConfig::m_hubActionIdsSent,
        LowestActionID,                     "ActionMessage",
        "Failed to find signed message for action id=" };
    return SendHubContent( now, diff, request.hubID, endpoint, kind );
}

unsigned SQLNetConfig::SendHubActionStops( AbsoluteTime now,
                                           bool diff,
                                           HubGetRegistrationDataMessage const& request,
                                           MessageEndpoint& endpoint,
                                           StopInterface* ) {
    HubContentKind<ActionStopMessageSigned> const kind{
        &SQLNetConfig::m_actionStopIds,     &SQLNetConfig::m_actionStopMessages,
        &SQLNetConfig::m_actionStopBlocks,  &SQLNetConfig::m_hubActionStopIdsSent,
        LowestActionStopID,                 "ActionStopMessage",
        "Failed to find signed message for actionstop id=" };
    return SendHubContent( now, diff, request.hubID, endpoint, kind );
}

unsigned SQLNetConfig::SendHubSensors( AbsoluteTime now,
                                       bool diff,
                                       HubGetRegistrationDataMessage const& request,
                                       MessageEndpoint& endpoint,
                                       StopInterface* ) {
    unsigned const hubId = request.hubID;
    unsigned superHash = 0;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        superHash = m_sensorSuperHash;
    }
    if ( diff && superHash == ReadRecord( *m_hubSettingsLock, m_hubSensorSuperHashSent, hubId ) ) {
        return 0;
    }

    SensorDefinitionMap definitions;
    SensorBlockMap blocks;
    SensorBlockMap blocksNoTemp;
    std::map<std::pair<unsigned, unsigned>, KeptSignedBlock> gaps;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        definitions = m_sensorDefinitions;
        blocks = m_sensorBlocks;
        blocksNoTemp = m_sensorBlocksNoTemp;
        superHash = m_sensorSuperHash;
        gaps = m_sensorDeleteBlocks;
    }
    std::vector<unsigned> all;
    all.reserve( definitions.size() );
    for ( auto const& entry : definitions ) {
        all.push_back( entry.first );
    }
    std::vector<unsigned> regular;
    unsigned before = 0;
    unsigned after = 0;
    SensorEvaluationInterface::GetCopyOfSensorHashesInRangeNoTemp( definitions, 0, kTopOfSpace,
                                                                   before, after, regular );

    // Every gap of both chains and the delete-all message, signed on first need and kept for the
    // agents' replies as well.
    Owned<AuthenticationCreator*, DisposeByDeleting> signer;
    auto const ensureGap = [&]( unsigned previous, unsigned next ) {
        std::pair<unsigned, unsigned> const range( previous, next );
        if ( gaps.count( range ) != 0 ) {
            return;
        }
        if ( signer.Get() == nullptr ) {
            signer = m_pusher.MakeSigner();
        }
        KeptSignedBlock const block( AuthenticatedBlock(
            *signer, m_protocol, IntendedForClientControl(), SensorGapMessage( previous, next ) ) );
        gaps.emplace( range, block );
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_sensorDeleteBlocks[range] = block;
    };
    for ( std::vector<unsigned> const* chain : { &all, &regular } ) {
        unsigned previous = 0;
        for ( unsigned const hash : *chain ) {
            ensureGap( previous, hash );
            previous = hash;
        }
        if ( !chain->empty() ) {
            ensureGap( previous, kTopOfSpace );
        }
    }
    ensureGap( 0, kTopOfSpace );

    unsigned count = 0;
    for ( auto const& [range, block] : gaps ) {
        KORVEL_LOG( 80, "Send Hub gap AddSensorMessage prevHash=" << range.first
                                                                  << " nextHash=" << range.second );
        SendHubItem( endpoint,
                     *MakeSensorItem( now, SensorGapMessage( range.first, range.second ), block ) );
        ++count;
    }

    // The with-temp chain, then the blocks of the regular-only chain that differ from it.
    auto const sendChain = [&]( SensorBlockMap const& chain, SensorBlockMap const* sentAlready,
                                char const* missingText, char const* mismatchText ) {
        for ( auto const& [hash, kept] : chain ) {
            SensorHashTriple const& triple = kept.first;
            if ( sentAlready != nullptr ) {
                auto const same = sentAlready->find( hash );
                if ( same != sentAlready->end() && same->second.first == triple ) {
                    continue;
                }
            }
            auto const definition = definitions.find( hash );
            if ( definition == definitions.end() ) {
                KORVEL_LOG( 20, missingText << hash );
                continue;
            }
            if ( definition->second.content_hash != triple.contentHash ) {
                KORVEL_LOG( 20, mismatchText << hash );
                continue;
            }
            KORVEL_LOG( 80, "Send Hub AddSensorMessage NameHash=" << hash );
            SendHubItem( endpoint, *MakeSensorItem( now,
                                                    SensorBlockContent( definition->second,
                                                                        triple.previousHash,
                                                                        triple.nextHash ),
                                                    kept.second ) );
            ++count;
        }
    };
    sendChain( blocks, nullptr, "Failed to find sensor that corresponds to sensor block, hash = ",
               "ContentHash mismatch for sensor that corresponds to sensor block, hash = " );
    sendChain( blocksNoTemp, &blocks,
               "Failed to find sensor (noTemp) that corresponds to sensor block, hash = ",
               "ContentHash mismatch for sensor (noTemp) that corresponds to sensor block, hash = " );

    WriteRecord( *m_hubSettingsLock, m_hubSensorSuperHashSent, hubId, superHash );
    return count;
}

void SQLNetConfig::SendHubGroupDefinitions( AbsoluteTime now,
                                            bool diff,
                                            HubGetRegistrationDataMessage const& request,
                                            MessageEndpoint& endpoint,
                                            StopInterface* ) {
    unsigned const hubId = request.hubID;
    bool changesOnly = diff;
    if ( !changesOnly ) {
        // A full sending to any hub postpones the next one for every hub.
        AbsoluteTime last;
        {
            ReadLock const lock = LockForReading( *m_hubSettingsLock );
            last = m_lastFullGroupSendTime;
        }
        changesOnly = double( m_manualGroupFullSyncSeconds.load() ) > ( now - last ).Seconds();
    }
    std::vector<SignedComputerGroup> const groups = m_computerGroups.GetAllGroups();
    RegistrationReply reply( m_messageSender, endpoint );
    ComputerGroupMessageClear groupClear;
    groupClear.ttl = 1;
    ComputerGroupMessageEntryClear entryClear;
    entryClear.ttl = 1;
    for ( SignedComputerGroup const& group : groups ) {
        bool send = true;
        if ( changesOnly ) {
            AbsoluteTime sent;
            ReadLock const lock = LockForReading( *m_hubSettingsLock );
            auto const hub = m_hubGroupExpirationsSent.find( hubId );
            if ( hub != m_hubGroupExpirationsSent.end() ) {
                auto const found = hub->second.find( group.GetId() );
                if ( found != hub->second.end() ) {
                    sent = found->second;
                }
            }
            send = sent != group.GetExpiration();
        }
        if ( send ) {
            KORVEL_LOG( 40, "Send Hub ComputerGroupMessage ID=" << group.GetId() << " entries="
                                                                << group.GetEntryBlocks().size() );
            reply.SendSignedPairNow( groupClear, group.GetGroupBlock() );
            for ( auto const& entry : group.GetEntryBlocks() ) {
                reply.SendSignedPairNow( entryClear, entry.second );
            }
        }
        // Recorded once sent, so that a group whose sending failed goes out again.
        WriteLock const lock = LockForWriting( *m_hubSettingsLock );
        m_hubGroupExpirationsSent[hubId][group.GetId()] = group.GetExpiration();
    }
    if ( !changesOnly ) {
        WriteLock const lock = LockForWriting( *m_hubSettingsLock );
        m_lastFullGroupSendTime = now;
    }
}
