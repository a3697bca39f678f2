// SQLQueryMessageMerging.cpp - starting the cache of a re-issued saved question from its chain's
// previous question, or the chain's first from the saved question's seeding questions.

#include "Server/Results/SQLQueryMessage.h"

#include <algorithm>
#include <sstream>

#include "Foundation/LogStream.h"
#include "Server/Results/FlatSelectResult.h"
#include "Server/Results/MergeMap.h"
#include "Server/Settings/SettingsCache.h"

namespace {

ResultCache const& EmptyCache() {
    static ResultCache const empty;
    return empty;
}

// The question's cache, or an empty one when it has none; none is made for a source.
ResultCache const& SourceCache( std::map<std::uint32_t, ResultCache> const& caches, std::uint32_t id ) {
    auto const found = caches.find( id );
    return found == caches.end() ? EmptyCache() : found->second;
}

bool SharesAWhatHash( std::vector<std::uint32_t> const& a, std::vector<std::uint32_t> const& b ) {
    return std::any_of( a.begin(), a.end(), [&b]( std::uint32_t what ) {
        return std::find( b.begin(), b.end(), what ) != b.end();
    } );
}

}  // namespace

void SQLQueryMessage::UpdateQuestionData(
    std::map<std::uint32_t, QuestionData> const& questions,
    std::map<std::uint32_t, std::set<std::uint32_t>> const& seedingQuestions ) {
    std::uint32_t const maxEntries = GetGlobalSettingsCache().GetUInt32SettingValue(
        "max_saved_question_entries", DefaultMaxQuestionDataEntries );
    for ( auto const& [questionID, question] : questions ) {
        if ( question.savedQuestionID == 0 ) {
            continue;
        }
        {
            ReadLock const lock = LockForReading( *m_resultCacheLock );
            if ( m_questionData.count( questionID ) != 0 ) {
                continue;
            }
        }
        KORVEL_LOG( 50, "UpdateQuestionData, before Lock" );
        WriteLock const lock = LockForWriting( *m_resultCacheLock );
        KORVEL_LOG( 50, "UpdateQuestionData, after Lock" );
        if ( m_questionData.count( questionID ) != 0 ) {
            continue;
        }
        Triple<std::uint32_t, std::uint32_t, std::uint32_t> const chain{
            question.savedQuestionID, question.groupID, question.mrGroupID };
        auto const recent = m_recentSQIDs.find( chain );
        // An older question than one this server already handled for the chain (a question whose
        // entry cleaning dropped, seen again) must not take the chain back.
        if ( recent != m_recentSQIDs.end() && recent->second > questionID &&
             m_questionData.count( recent->second ) != 0 ) {
            continue;
        }
        if ( m_questionData.size() < maxEntries ) {
            m_questionData.emplace( questionID, chain );
        } else {
            // Merging stays right without the entry: the question is looked at again next load.
            m_questionDataNotKept.fetch_add( 1, std::memory_order_relaxed );
        }
        if ( recent == m_recentSQIDs.end() ) {
            auto const seeds = seedingQuestions.find( question.savedQuestionID );
            if ( seeds != seedingQuestions.end() && !seeds->second.empty() ) {
                std::ostringstream ids;
                char const* separator = "";
                for ( std::uint32_t seed : seeds->second ) {
                    ids << separator << seed;
                    separator = ",";
                }
                KORVEL_LOG( 50, "merging data from qids " << ids.str() << " with question " << questionID );
                MergeResultCacheFromSeedingQuestions( questionID, seeds->second, question.selectWhatHashes );
            }
        } else if ( recent->second != 0 && recent->second < questionID ) {
            MergeResultCache( questionID, recent->second );
        }
        m_recentSQIDs[chain] = questionID;
    }
}

void SQLQueryMessage::MergeResultCache( std::uint32_t destinationID, std::uint32_t sourceID ) {
    auto [found, created] = m_resultCaches.try_emplace( destinationID );
    ResultCache& destination = found->second;
    ResultCache const& source = SourceCache( m_resultCaches, sourceID );
    if ( created ) {
        destination.whatHashVector = source.whatHashVector;
    }
    MergeMap( source.computerToResultMap, destination.computerToResultMap );
    MergeMap( source.howHashToCountMap, destination.howHashToCountMap );
    MergeMap( source.mostRecentQIDAndTimeMap, destination.mostRecentQIDAndTimeMap );
}

void SQLQueryMessage::MergeResultCacheFromSeedingQuestions( std::uint32_t destinationID,
                                                            std::set<std::uint32_t> seeds,
                                                            std::vector<std::uint32_t> const& whatHashes ) {
    ResultCache& destination = m_resultCaches[destinationID];
    for ( std::uint32_t seedID : seeds ) {
        if ( seedID == destinationID ) {
            continue;
        }
        ResultCache const& seed = SourceCache( m_resultCaches, seedID );
        std::vector<std::uint32_t> const& columns =
            destination.whatHashVector.empty() ? whatHashes : destination.whatHashVector;
        if ( !SharesAWhatHash( seed.whatHashVector, columns ) ) {
            KORVEL_LOG( 50, "Skipping: No applicable what_hash found in seeding question " << seedID );
            continue;
        }
        // Rows are merged into the destination's own columns, so it needs them first.
        if ( destination.whatHashVector.empty() ) {
            destination.whatHashVector = whatHashes;
        }
        std::size_t const leftOut = FlatSelectResult::MergeComputerToResultMap(
            seed.whatHashVector, destination.whatHashVector, seed.computerToResultMap,
            destination.computerToResultMap );
        if ( leftOut != 0 ) {
            KORVEL_LOG( 40, "Left out " << leftOut << " malformed rows of seeding question " << seedID );
        }
        MergeMap( seed.howHashToCountMap, destination.howHashToCountMap );
        MergeMap( seed.mostRecentQIDAndTimeMap, destination.mostRecentQIDAndTimeMap );
    }
}
