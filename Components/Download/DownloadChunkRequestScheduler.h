// DownloadChunkRequestScheduler.h - which wanted chunks go into the next chunk request of each
// direction, and when the next request is due.

#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "Download/DownloadChunkID.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Interval.h"
#include "Runtime/TimeDifference.h"

class Pseudorandomizer;

// One wanted chunk and its asking state. Ordered by asking time first, then deeper planes, then
// chunks a peer asked for (priority 0), then the remaining keys, so that the chunks due are a
// prefix of an ordered set.
struct WantedChunk {
    DownloadChunkID id;
    AbsoluteTime nextAskingTime;
    TimeDifference timeout;
    unsigned depth = 0;
    unsigned priority = 1;
    AbsoluteTime outstandingUntil;
    std::uint32_t tieBreak = 0;
    AbsoluteTime worstAskedTime;

    friend bool operator<( WantedChunk const& a, WantedChunk const& b );
};

// Due at once, never asked; draws one word for the tie-break.
WantedChunk FirstWantedChunk( DownloadChunkID const& id,
                              unsigned depth,
                              unsigned priority,
                              Pseudorandomizer& random );
// After an ask at now: the timeout grows by 1.2 within its bounds and the ask stays outstanding
// for outstandingPeriod.
WantedChunk NextWantedChunk( WantedChunk const& chunk,
                             AbsoluteTime now,
                             TimeDifference outstandingPeriod,
                             Interval<TimeDifference> timeoutBounds );
WantedChunk ChunkWithPriority( WantedChunk const& chunk, unsigned priority );
// Due at once again, its back-off restarted.
WantedChunk ClearTimeout( WantedChunk const& chunk );
WantedChunk ChunkWithWorstAskedTime( WantedChunk const& chunk, AbsoluteTime time );

// Counts of ready and outstanding chunks at the time of the last SetTime, and the times at which
// counted chunks become ready or stop being outstanding, so that batch sizes and asking times
// need no scan of the chunks.
class WantedChunkEventSequence {
public:
    struct Event {
        std::uint64_t outstandingEnding = 0;
        std::uint64_t becomingReady = 0;
    };

    WantedChunkEventSequence();

    void SetTime( AbsoluteTime t );
    // May be a partial batch.
    std::uint64_t CurrentBatchSize( std::uint64_t maxBatch, std::uint64_t maxOutstanding ) const;
    // The first time at which a whole batch of min(ready, maxBatch) fits; +infinity for never.
    AbsoluteTime NextAskingTime( std::uint64_t maxBatch, std::uint64_t maxOutstanding ) const;
    void Add( WantedChunk const& chunk );
    void Remove( WantedChunk const& chunk );

    AbsoluteTime Now() const { return m_now; }

    std::uint64_t ReadyCount() const { return m_readyCount; }

    std::uint64_t OutstandingCount() const { return m_outstandingCount; }

private:
    AbsoluteTime m_now;
    std::uint64_t m_readyCount = 0;
    std::uint64_t m_outstandingCount = 0;
    std::map<AbsoluteTime, Event> m_events;
};

// The wanted chunks of one direction: ordered, indexed by ID and counted, always in step.
class WantedChunkContainer {
public:
    using Chunks = std::set<WantedChunk>;
    using iterator = Chunks::iterator;

    struct ChunkIDPointedToIsLess {
        bool operator()( DownloadChunkID const* a, DownloadChunkID const* b ) const {
            return *a < *b;
        }
    };

    iterator find( DownloadChunkID const& id ) const;
    iterator erase( iterator position );
    void erase( iterator first, iterator last );
    void erase( DownloadChunkID const& id );
    // Replaces an element with the same ID.
    iterator insert( WantedChunk const& chunk );
    // Replaces each element of [first, last) by change( element ), moving the set's nodes instead
    // of copying the chunks.
    template <typename Change>
    void Reschedule( iterator first, iterator last, Change&& change );

    iterator begin() const { return m_chunks.begin(); }

    iterator end() const { return m_chunks.end(); }

    std::size_t size() const { return m_chunks.size(); }

    bool empty() const { return m_chunks.empty(); }

    WantedChunkEventSequence& Events() { return m_events; }

    WantedChunkEventSequence const& Events() const { return m_events; }

private:
    Chunks m_chunks;
    std::map<DownloadChunkID const*, iterator, ChunkIDPointedToIsLess> m_index;
    WantedChunkEventSequence m_events;
};

template <typename Change>
void WantedChunkContainer::Reschedule( iterator first, iterator last, Change&& change ) {
    std::vector<Chunks::node_type> nodes;
    while ( first != last ) {
        iterator const position = first++;
        m_events.Remove( *position );
        nodes.push_back( m_chunks.extract( position ) );
    }
    for ( Chunks::node_type& node : nodes ) {
        node.value() = change( node.value() );
        // The node keeps its address, so the index key that points at its ID stays valid.
        DownloadChunkID const* const id = &node.value().id;
        iterator const position = m_chunks.insert( std::move( node ) ).position;
        m_events.Add( *position );
        m_index[id] = position;
    }
}

void ChangePriority( WantedChunkContainer& container,
                     DownloadChunkID const& id,
                     unsigned priority );
void MarkAsked( WantedChunkContainer& container,
                WantedChunkContainer::iterator first,
                WantedChunkContainer::iterator last,
                AbsoluteTime now,
                TimeDifference outstandingPeriod,
                Interval<TimeDifference> timeoutBounds );

// In which directions a chunk was requested, and whether it is still wanted here.
struct DownloadChunkRequestHistory {
    bool requestedReverse = false;
    bool wanted = false;
    bool requestedForward = false;

    friend bool operator==( DownloadChunkRequestHistory const&,
                            DownloadChunkRequestHistory const& ) = default;
};

// Paces the asks for wanted chunks in two directions: a chunk left unanswered is asked again
// after a timeout that grows by 1.2 between bounds, no more than maxOutstanding chunks are
// outstanding per direction, and among chunks due together deeper planes and chunks a peer asked
// for go first. New chunks are asked forward; a reverse request of a peer moves a chunk to the
// backward direction for good. Every operation on one chunk is logarithmic. No lock: the owning
// collection serialises its calls.
class DownloadChunkRequestScheduler {
public:
    bool IsWanted( DownloadChunkID const& id ) const;
    // A chunk already wanted keeps its state, and no word is drawn.
    void AddWantedChunk( DownloadChunkID const& id, unsigned depth, Pseudorandomizer& random );
    void RemoveWantedChunk( DownloadChunkID const& id );
    DownloadChunkRequestHistory GetRequestHistoryOfChunk( DownloadChunkID const& id ) const;
    void MarkRequested( DownloadChunkID const& id, DownloadChunkRequestHistory const& history );

    AbsoluteTime NextForwardAskingTime( std::uint64_t maxBatch,
                                        std::uint64_t maxOutstanding ) const;
    AbsoluteTime NextBackwardAskingTime( std::uint64_t maxBatch,
                                         std::uint64_t maxOutstanding ) const;
    std::vector<DownloadChunkID> GetChunksToAskForwardFor( std::uint64_t maxBatch,
                                                           std::uint64_t maxOutstanding,
                                                           AbsoluteTime now,
                                                           TimeDifference outstandingPeriod,
                                                           Interval<TimeDifference> timeoutBounds );
    std::vector<DownloadChunkID> GetChunksToAskBackwardFor(
        std::uint64_t maxBatch,
        std::uint64_t maxOutstanding,
        AbsoluteTime now,
        TimeDifference outstandingPeriod,
        Interval<TimeDifference> timeoutBounds );
    // Chunks first asked before threshold and still wanted, latest asking times first; each taken
    // one is marked asked at now.
    std::vector<DownloadChunkID> GetWorstWantedChunks( std::uint64_t maxCount,
                                                       std::uint64_t maxSteps,
                                                       AbsoluteTime threshold,
                                                       AbsoluteTime now );

    WantedChunkContainer const& Forward() const { return m_forward; }

    WantedChunkContainer const& Backward() const { return m_backward; }

private:
    WantedChunkContainer m_forward;
    WantedChunkContainer m_backward;
};
