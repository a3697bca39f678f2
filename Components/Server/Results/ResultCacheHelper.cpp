// ResultCacheHelper.cpp - counting distinct rows per answer age.

#include "Server/Results/ResultCacheHelper.h"

#include "Foundation/LogStream.h"
#include "SOAP/Commands/SOAPUtilities.h"
#include "SOAP/Results/ResultCache.h"

std::uint32_t ResultCacheHelper::ToNormalizedAge( AbsoluteTime now,
                                                  AbsoluteTime answerTime,
                                                  std::vector<std::uint32_t> const& ages ) {
    return NormalizeAge( AnswerAge( answerTime, now ), ages );
}

void ResultCacheHelper::NormalizeHashes( QueryMessage::SelectResult const& row,
                                         std::vector<std::uint32_t>& out ) {
    out.insert( out.end(), row.singularResults.begin(), row.singularResults.end() );
    for ( std::vector<std::uint32_t> const& list : row.pluralResults ) {
        out.insert( out.end(), list.begin(), list.end() );
    }
}

void ResultCacheHelper::AggregateHashCount( std::uint32_t howHash,
                                            std::uint32_t count,
                                            std::map<std::uint32_t, std::uint32_t>& counts ) {
    auto const [entry, inserted] = counts.try_emplace( howHash, count );
    if ( !inserted ) {
        entry->second += count;
    }
}

void ResultCacheHelper::UpdateMostRecentQIDAndTimeMap(
    std::uint32_t questionID,
    std::uint32_t key,
    AbsoluteTime time,
    std::map<std::uint32_t, std::pair<std::uint32_t, AbsoluteTime>>& map ) {
    auto const [entry, inserted] = map.try_emplace( key, questionID, time );
    if ( !inserted && time < entry->second.second ) {
        entry->second = { questionID, time };
    }
}

void ConvertToCountingQuestionPerAgeResultCacheMap( std::uint32_t questionID,
                                                    DistinctResultRows const& rows,
                                                    std::vector<std::uint32_t> const& ages,
                                                    std::uint32_t whatHash,
                                                    AbsoluteTime now,
                                                    std::map<std::uint32_t, ResultCache>& perAge ) {
    KORVEL_LOG( 20, "Aggregate data by value - begin" << std::endl );
    std::vector<std::uint32_t> values;
    for ( auto const& [row, computers] : rows ) {
        std::uint32_t const count = static_cast<std::uint32_t>( computers.size() );
        if ( static_cast<std::int32_t>( count ) <= 0 ) {
            continue;
        }
        std::uint32_t const age = ResultCacheHelper::ToNormalizedAge( now, row.answerTime, ages );
        auto [bucket, created] = perAge.try_emplace( age );
        if ( created ) {
            bucket->second.whatHashVector = { 0, whatHash };
        }
        values.clear();
        ResultCacheHelper::NormalizeHashes( row, values );
        for ( std::uint32_t value : values ) {
            ResultCacheHelper::AggregateHashCount( value, count, bucket->second.howHashToCountMap );
            ResultCacheHelper::UpdateMostRecentQIDAndTimeMap(
                questionID, value, row.answerTime, bucket->second.mostRecentQIDAndTimeMap );
        }
    }
    KORVEL_LOG( 20, "Aggregate data by value - end" << std::endl );
}
