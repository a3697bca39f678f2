// ResultCacheHelper.h - a question's distinct answer rows folded into one count-layout result
// cache per answer age.

#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "Runtime/AbsoluteTime.h"
#include "Server/Results/ResultCacheInfo.h"

class ResultCache;

// The steps of the fold; they have no other callers.
class ResultCacheHelper {
public:
    // The age bucket of now - answer time in whole seconds.
    static std::uint32_t ToNormalizedAge( AbsoluteTime now,
                                          AbsoluteTime answerTime,
                                          std::vector<std::uint32_t> const& ages );
    // Appends the singular values in order, then each plural list's values in list order.
    static void NormalizeHashes( QueryMessage::SelectResult const& row,
                                 std::vector<std::uint32_t>& out );
    static void AggregateHashCount( std::uint32_t howHash,
                                    std::uint32_t count,
                                    std::map<std::uint32_t, std::uint32_t>& counts );
    // Keeps the earliest time per key: an equal, later or NaN time leaves the entry.
    static void UpdateMostRecentQIDAndTimeMap(
        std::uint32_t questionID,
        std::uint32_t key,
        AbsoluteTime time,
        std::map<std::uint32_t, std::pair<std::uint32_t, AbsoluteTime>>& map );
};

// Adds, per age bucket of each row's answer time, the number of computers behind every answer
// value; new buckets get the what-hash vector {0, whatHash}. Adds to the caches given.
void ConvertToCountingQuestionPerAgeResultCacheMap( std::uint32_t questionID,
                                                    DistinctResultRows const& rows,
                                                    std::vector<std::uint32_t> const& ages,
                                                    std::uint32_t whatHash,
                                                    AbsoluteTime now,
                                                    std::map<std::uint32_t, ResultCache>& perAge );
