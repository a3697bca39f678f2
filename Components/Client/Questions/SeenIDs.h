// SeenIDs.h - the question, action and statistics IDs an agent has met, and the retry state of
// its actions.

#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "Foundation/Range.h"
#include "Foundation/SortedVector.h"
#include "Runtime/AbsoluteTime.h"

// IDs in arrival order with a sorted prefix, and a floor below which nothing is recorded. IDs
// arrive mostly ascending, so lookups stay mostly binary; sorting and compaction wait for the
// rare highest-seen query. Main work schedule only.
class SeenIDList {
public:
    void Add( std::uint32_t id );
    bool Has( std::uint32_t id ) const;
    // The highest ID up to which every ID from the lowest kept one was seen; keeps only it and
    // the IDs above it.
    std::uint32_t GetHighest();
    // The server's floor: id - 1 is kept as seen, IDs below id are dropped. 0 changes nothing.
    void SetHighest( std::uint32_t id );

    SortedVector<std::uint32_t> const& IDs() const { return m_ids; }

    std::uint32_t Floor() const { return m_floor; }

private:
    static constexpr std::size_t kMaxUnsortedTail = 32;

    SortedVector<std::uint32_t> m_ids;
    std::uint32_t m_floor = 0;
};

// The message IDs of sensor-statistics requests already merged.
class SeenStatsIDs {
public:
    void Add( std::uint32_t id ) { m_ids.insert( id ); }

    bool Has( std::uint32_t id ) const { return m_ids.count( id ) != 0; }

    // The last ID of the leading run of consecutive IDs; 0 when empty.
    std::uint32_t GetHighest() const;
    // Drops the IDs below id and, for an id other than 0, keeps id - 1.
    void SetServerLowest( std::uint32_t id );

    std::set<std::uint32_t> const& IDs() const { return m_ids; }

private:
    std::set<std::uint32_t> m_ids;
};

// Per action: done, or the retry interval in seconds; and the next evaluation time.
class ActionRetryStates {
public:
    static constexpr std::uint32_t Done = 1;

    void MarkDone( std::uint32_t id ) { m_states[id] = Done; }

    bool IsDone( std::uint32_t id ) const;
    // 5 for a new action, then doubling up to 3600; 60 for a done one.
    std::uint32_t GetRetrySeconds( std::uint32_t id );

    void SetNextTime( std::uint32_t id, AbsoluteTime t ) { m_nextTimes[id] = t; }

    AbsoluteTime GetNextTime( std::uint32_t id, AbsoluteTime defaultTime ) const;

private:
    std::map<std::uint32_t, std::uint32_t> m_states;
    std::map<std::uint32_t, AbsoluteTime> m_nextTimes;
};

// The vector's elements as a range; empty for an empty vector.
Range<std::uint32_t const*> AllAsArray( std::vector<std::uint32_t> const& v );
