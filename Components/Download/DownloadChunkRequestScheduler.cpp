// DownloadChunkRequestScheduler.cpp - wanted chunks, their back-off and their event counts.

#include "Download/DownloadChunkRequestScheduler.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "Foundation/Assertions.h"
#include "Runtime/Pseudorandomizer.h"

namespace {

double const kInfinity = std::numeric_limits<double>::infinity();
double const kGrowth = 1.2;

// Takes one batch from a direction's container.
std::vector<DownloadChunkID> TakeBatch( WantedChunkContainer& container,
                                        std::uint64_t maxBatch,
                                        std::uint64_t maxOutstanding,
                                        AbsoluteTime now,
                                        TimeDifference outstandingPeriod,
                                        Interval<TimeDifference> timeoutBounds ) {
    container.Events().SetTime( now );
    std::uint64_t const n = container.Events().CurrentBatchSize( maxBatch, maxOutstanding );
    std::vector<DownloadChunkID> ids;
    ids.reserve( n );
    WantedChunkContainer::iterator last = container.begin();
    while ( ids.size() < n && last != container.end() && !( last->nextAskingTime > now ) ) {
        ids.push_back( last->id );
        ++last;
    }
    MarkAsked( container, container.begin(), last, now, outstandingPeriod, timeoutBounds );
    return ids;
}

}  // namespace

bool operator<( WantedChunk const& a, WantedChunk const& b ) {
    // Greater depth and later worst-asked time come first: their operands are swapped.
    return std::tie( a.nextAskingTime, b.depth, a.priority, a.timeout, a.outstandingUntil,
                     b.worstAskedTime, a.tieBreak,
                     a.id ) < std::tie( b.nextAskingTime, a.depth, b.priority, b.timeout,
                                        b.outstandingUntil, a.worstAskedTime, b.tieBreak, b.id );
}

WantedChunk FirstWantedChunk( DownloadChunkID const& id,
                              unsigned depth,
                              unsigned priority,
                              Pseudorandomizer& random ) {
    WantedChunk chunk;
    chunk.id = id;
    chunk.nextAskingTime = AbsoluteTime( -kInfinity );
    chunk.timeout = TimeDifference( 0 );
    chunk.depth = depth;
    chunk.priority = priority;
    chunk.outstandingUntil = AbsoluteTime( -kInfinity );
    chunk.tieBreak = random.GetWord();
    chunk.worstAskedTime = AbsoluteTime( kInfinity );
    return chunk;
}

WantedChunk NextWantedChunk( WantedChunk const& chunk,
                             AbsoluteTime now,
                             TimeDifference outstandingPeriod,
                             Interval<TimeDifference> timeoutBounds ) {
    WantedChunk next = chunk;
    next.timeout =
        std::min( timeoutBounds.end, std::max( timeoutBounds.start, chunk.timeout * kGrowth ) );
    next.nextAskingTime = now + next.timeout;
    next.outstandingUntil = now + outstandingPeriod;
    next.worstAskedTime = std::min( chunk.worstAskedTime, now );
    return next;
}

WantedChunk ChunkWithPriority( WantedChunk const& chunk, unsigned priority ) {
    WantedChunk next = chunk;
    next.priority = priority;
    return next;
}

WantedChunk ClearTimeout( WantedChunk const& chunk ) {
    WantedChunk next = chunk;
    next.nextAskingTime = AbsoluteTime( -kInfinity );
    next.outstandingUntil = AbsoluteTime( -kInfinity );
    next.timeout = TimeDifference( 0 );
    return next;
}

WantedChunk ChunkWithWorstAskedTime( WantedChunk const& chunk, AbsoluteTime time ) {
    WantedChunk next = chunk;
    next.worstAskedTime = time;
    return next;
}

WantedChunkEventSequence::WantedChunkEventSequence() : m_now( -kInfinity ) {}

void WantedChunkEventSequence::SetTime( AbsoluteTime t ) {
    m_now = t;
    while ( !m_events.empty() && !( m_events.begin()->first > m_now ) ) {
        m_readyCount += m_events.begin()->second.becomingReady;
        m_outstandingCount -= m_events.begin()->second.outstandingEnding;
        m_events.erase( m_events.begin() );
    }
}

std::uint64_t WantedChunkEventSequence::CurrentBatchSize( std::uint64_t maxBatch,
                                                          std::uint64_t maxOutstanding ) const {
    if ( m_outstandingCount >= maxOutstanding ) {
        return 0;
    }
    return std::min( { m_readyCount, maxBatch, maxOutstanding - m_outstandingCount } );
}

AbsoluteTime WantedChunkEventSequence::NextAskingTime( std::uint64_t maxBatch,
                                                       std::uint64_t maxOutstanding ) const {
    std::uint64_t ready = m_readyCount;
    std::uint64_t outstanding = m_outstandingCount;
    auto fits = [&] {
        return ready > 0 && outstanding <= maxOutstanding &&
               std::min( ready, maxBatch ) <= maxOutstanding - outstanding;
    };
    if ( fits() ) {
        return m_now;
    }
    for ( auto const& [time, event] : m_events ) {
        outstanding -= event.outstandingEnding;
        ready += event.becomingReady;
        if ( fits() ) {
            return time;
        }
    }
    return AbsoluteTime( kInfinity );
}

void WantedChunkEventSequence::Add( WantedChunk const& chunk ) {
    if ( m_now < chunk.nextAskingTime ) {
        ++m_events[chunk.nextAskingTime].becomingReady;
    } else {
        ++m_readyCount;
    }
    if ( m_now < chunk.outstandingUntil ) {
        ++m_outstandingCount;
        ++m_events[chunk.outstandingUntil].outstandingEnding;
    }
}

void WantedChunkEventSequence::Remove( WantedChunk const& chunk ) {
    auto release = [this]( std::map<AbsoluteTime, Event>::iterator entry ) {
        if ( entry->second.becomingReady == 0 && entry->second.outstandingEnding == 0 ) {
            m_events.erase( entry );
        }
    };
    if ( chunk.nextAskingTime > m_now ) {
        auto const entry = m_events.find( chunk.nextAskingTime );
        KORVEL_ASSERT( entry != m_events.end() );
        --entry->second.becomingReady;
        release( entry );
    } else {
        --m_readyCount;
    }
    if ( chunk.outstandingUntil > m_now ) {
        auto const entry = m_events.find( chunk.outstandingUntil );
        KORVEL_ASSERT( entry != m_events.end() );
        --entry->second.outstandingEnding;
        --m_outstandingCount;
        release( entry );
    }
}

WantedChunkContainer::iterator WantedChunkContainer::find( DownloadChunkID const& id ) const {
    auto const entry = m_index.lower_bound( &id );
    if ( entry == m_index.end() || !( *entry->first == id ) ) {
        return m_chunks.end();
    }
    return entry->second;
}

WantedChunkContainer::iterator WantedChunkContainer::erase( iterator position ) {
    m_events.Remove( *position );
    m_index.erase( &position->id );
    return m_chunks.erase( position );
}

void WantedChunkContainer::erase( iterator first, iterator last ) {
    while ( first != last ) {
        first = erase( first );
    }
}

void WantedChunkContainer::erase( DownloadChunkID const& id ) {
    iterator const position = find( id );
    if ( position != m_chunks.end() ) {
        erase( position );
    }
}

WantedChunkContainer::iterator WantedChunkContainer::insert( WantedChunk const& chunk ) {
    erase( chunk.id );
    iterator const position = m_chunks.insert( chunk ).first;
    m_events.Add( *position );
    m_index.emplace( &position->id, position );
    return position;
}

void ChangePriority( WantedChunkContainer& container,
                     DownloadChunkID const& id,
                     unsigned priority ) {
    WantedChunkContainer::iterator const position = container.find( id );
    if ( position == container.end() || position->priority == priority ) {
        return;
    }
    WantedChunk const changed = ChunkWithPriority( *position, priority );
    container.erase( position );
    container.insert( changed );
}

void MarkAsked( WantedChunkContainer& container,
                WantedChunkContainer::iterator first,
                WantedChunkContainer::iterator last,
                AbsoluteTime now,
                TimeDifference outstandingPeriod,
                Interval<TimeDifference> timeoutBounds ) {
    container.Reschedule( first, last, [&]( WantedChunk const& chunk ) {
        return NextWantedChunk( chunk, now, outstandingPeriod, timeoutBounds );
    } );
}

bool DownloadChunkRequestScheduler::IsWanted( DownloadChunkID const& id ) const {
    return m_forward.find( id ) != m_forward.end() || m_backward.find( id ) != m_backward.end();
}

void DownloadChunkRequestScheduler::AddWantedChunk( DownloadChunkID const& id,
                                                    unsigned depth,
                                                    Pseudorandomizer& random ) {
    if ( IsWanted( id ) ) {
        return;
    }
    m_forward.insert( FirstWantedChunk( id, depth, 1, random ) );
}

void DownloadChunkRequestScheduler::RemoveWantedChunk( DownloadChunkID const& id ) {
    m_forward.erase( id );
    m_backward.erase( id );
}

DownloadChunkRequestHistory DownloadChunkRequestScheduler::GetRequestHistoryOfChunk(
    DownloadChunkID const& id ) const {
    WantedChunkContainer::iterator const forward = m_forward.find( id );
    if ( forward != m_forward.end() ) {
        return { false, true, forward->priority == 0 };
    }
    WantedChunkContainer::iterator const backward = m_backward.find( id );
    if ( backward != m_backward.end() ) {
        return { true, true, backward->priority == 0 };
    }
    return { true, false, true };
}

void DownloadChunkRequestScheduler::MarkRequested( DownloadChunkID const& id,
                                                   DownloadChunkRequestHistory const& history ) {
    if ( history.requestedReverse ) {
        WantedChunkContainer::iterator const forward = m_forward.find( id );
        if ( forward != m_forward.end() ) {
            WantedChunk const moved = ClearTimeout( *forward );
            m_backward.insert( moved );
            m_forward.erase( forward );
        }
    }
    if ( history.requestedForward ) {
        ChangePriority( m_forward, id, 0 );
        ChangePriority( m_backward, id, 0 );
    }
}

AbsoluteTime DownloadChunkRequestScheduler::NextForwardAskingTime(
    std::uint64_t maxBatch, std::uint64_t maxOutstanding ) const {
    return m_forward.Events().NextAskingTime( maxBatch, maxOutstanding );
}

AbsoluteTime DownloadChunkRequestScheduler::NextBackwardAskingTime(
    std::uint64_t maxBatch, std::uint64_t maxOutstanding ) const {
    return m_backward.Events().NextAskingTime( maxBatch, maxOutstanding );
}

std::vector<DownloadChunkID> DownloadChunkRequestScheduler::GetChunksToAskForwardFor(
    std::uint64_t maxBatch,
    std::uint64_t maxOutstanding,
    AbsoluteTime now,
    TimeDifference outstandingPeriod,
    Interval<TimeDifference> timeoutBounds ) {
    return TakeBatch( m_forward, maxBatch, maxOutstanding, now, outstandingPeriod, timeoutBounds );
}

std::vector<DownloadChunkID> DownloadChunkRequestScheduler::GetChunksToAskBackwardFor(
    std::uint64_t maxBatch,
    std::uint64_t maxOutstanding,
    AbsoluteTime now,
    TimeDifference outstandingPeriod,
    Interval<TimeDifference> timeoutBounds ) {
    return TakeBatch( m_backward, maxBatch, maxOutstanding, now, outstandingPeriod, timeoutBounds );
}

std::vector<DownloadChunkID> DownloadChunkRequestScheduler::GetWorstWantedChunks(
    std::uint64_t maxCount, std::uint64_t maxSteps, AbsoluteTime threshold, AbsoluteTime now ) {
    std::vector<DownloadChunkID> taken;
    std::vector<WantedChunk> asideForward, asideBackward;
    WantedChunkContainer::iterator f = m_forward.end();
    WantedChunkContainer::iterator b = m_backward.end();
    std::uint64_t budget = maxSteps;
    while ( f != m_forward.begin() && b != m_backward.begin() && taken.size() < maxCount &&
            budget != 0 ) {
        --budget;
        WantedChunkContainer::iterator const fBefore = std::prev( f );
        WantedChunkContainer::iterator const bBefore = std::prev( b );
        // Equal times go to the backward direction.
        bool const useForward = bBefore->worstAskedTime > fBefore->worstAskedTime;
        WantedChunkContainer& container = useForward ? m_forward : m_backward;
        WantedChunkContainer::iterator& cursor = useForward ? f : b;
        WantedChunkContainer::iterator const candidate = useForward ? fBefore : bBefore;
        if ( candidate->worstAskedTime < threshold ) {
            taken.push_back( candidate->id );
            ( useForward ? asideForward : asideBackward )
                .push_back( ChunkWithWorstAskedTime( *candidate, now ) );
            container.erase( candidate );
        } else {
            cursor = candidate;
        }
    }
    for ( WantedChunk const& chunk : asideForward ) {
        m_forward.insert( chunk );
    }
    for ( WantedChunk const& chunk : asideBackward ) {
        m_backward.insert( chunk );
    }
    return taken;
}
