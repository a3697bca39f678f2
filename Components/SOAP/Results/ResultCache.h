// ResultCache.h - the server's answers to one question: each computer's latest row or the count
// of each answer value, with the question's counters.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "Messages/QueryMessage.h"
#include "Runtime/AbsoluteTime.h"

// A value type. Row layout: computerToResultMap holds each computer's row and
// mostRecentQIDAndTimeMap is keyed by computer ID. Count layout (whatHashVector is {0, the
// counted column's what-hash}): howHashToCountMap counts the computers per answer value and
// mostRecentQIDAndTimeMap is keyed by that value. The last-accessed minute is the one field
// written while readers share the cache, so it is atomic.
class ResultCache {
public:
    ResultCache() = default;
    ResultCache( ResultCache const& other );
    ResultCache( ResultCache&& other ) noexcept;
    ResultCache& operator=( ResultCache const& other );
    ResultCache& operator=( ResultCache&& other ) noexcept;

    // Minutes since 2000-01-01T00:00:00Z; 0 means never.
    void UpdateLastAccessedMinute( std::uint32_t minute ) const;

    std::uint32_t LastAccessedMinute() const { return m_lastAccessedMinute.load(); }

    // True when never stamped, or when t is strictly later than the stamped minute's start.
    bool IsLastAccessedOlderThan( AbsoluteTime t ) const;

    std::set<std::uint32_t> reportIDSet;
    std::map<std::uint32_t, QueryMessage::SelectResult> computerToResultMap;
    std::map<std::uint32_t, std::uint32_t> howHashToCountMap;
    std::map<std::uint32_t, std::pair<std::uint32_t, AbsoluteTime>> mostRecentQIDAndTimeMap;
    std::vector<std::uint32_t> whatHashVector;
    std::uint32_t tested = 0;
    std::uint32_t passed = 0;
    std::uint32_t mr_tested = 0;
    std::uint32_t mr_passed = 0;
    std::uint32_t reportCount = 0;
    bool noFilterFlag = false;

private:
    // Copies or moves every field, the minute included.
    template <typename Source>
    void TakeFields( Source&& other );

    mutable std::atomic<std::uint32_t> m_lastAccessedMinute{ 0 };
};
