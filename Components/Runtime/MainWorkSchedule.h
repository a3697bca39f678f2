// MainWorkSchedule.h - the single-consumer queue of immediate and timed work.

#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "Foundation/Owned.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/TimeDifference.h"

class Clock;
class ThreadModel;

// The item type of a schedule and its two orderings.
template <typename WorkType, typename TimeType, typename DurationType, typename PriorityType>
class Schedule {
public:
    // A piece of work with the time at which it falls due and its priority (the lowest number
    // runs first). An item due at -infinity is an immediate item.
    class ScheduledItem {
    public:
        ScheduledItem( WorkType work, TimeType time, PriorityType priority )
            : m_work( std::move( work ) ), m_time( time ), m_priority( priority ) {}

        WorkType const& GetWork() const { return m_work; }

        WorkType& GetWork() { return m_work; }

        TimeType Time() const { return m_time; }

        PriorityType Priority() const { return m_priority; }

    private:
        WorkType m_work;
        TimeType m_time;
        PriorityType m_priority;
    };

    struct LesserTime {
        bool operator()( ScheduledItem const& a, ScheduledItem const& b ) const {
            return a.Time() < b.Time();
        }
    };

    struct LesserPriority {
        bool operator()( ScheduledItem const& a, ScheduledItem const& b ) const {
            return a.Priority() < b.Priority();
        }
    };
};

struct WorkEvent;
struct WorkReply;

using WorkSchedule =
    Schedule<std::function<WorkReply( WorkEvent const& )>, MonotonicTime, TimeDifference, double>;
using ScheduledItem = WorkSchedule::ScheduledItem;

// What a work item returns: further items for its schedule, and whether the consumer should quit.
struct WorkReply {
    // Appends the item.
    WorkReply& operator+=( ScheduledItem const& item );

    // Quits if either reply quits; the other reply's items follow this one's.
    WorkReply& operator+=( WorkReply const& other );

    bool quit = false;
    std::vector<ScheduledItem> items;
};

// What the consumer hands to the work it runs.
struct WorkEvent {
    // The same work again at `when`, with the same priority; nothing while flushing.
    WorkReply AgainAt( MonotonicTime when ) const;

    ScheduledItem item;
    Clock const& clock;
    // Wall and monotonic time when the item was taken off the schedule.
    AbsoluteTime now;
    MonotonicTime monotonicNow;
    // Ready items left behind this one, saturated at 4,294,967,295.
    std::uint32_t readyRemaining;
    // Set while the consumer runs everything left after a quit.
    bool flushing;
};

// Items kept in the order of Less and, among equals, in the order of their insertion: each new
// item goes after every item equal to it. A binary heap over (item, insertion number) rather
// than a node-based multiset, so that insertion and removal stay logarithmic without an
// allocation per item.
template <typename Less>
class OrderedItems {
public:
    bool empty() const { return m_entries.empty(); }

    std::size_t size() const { return m_entries.size(); }

    // The first item in order; the set must not be empty.
    ScheduledItem const& First() const { return m_entries.front().item; }

    void InsertAfterEquivalents( ScheduledItem&& item ) {
        m_entries.push_back( Entry{ std::move( item ), m_nextNumber++ } );
        std::push_heap( m_entries.begin(), m_entries.end(), After() );
    }

    ScheduledItem TakeFirst() {
        std::pop_heap( m_entries.begin(), m_entries.end(), After() );
        ScheduledItem item = std::move( m_entries.back().item );
        m_entries.pop_back();
        return item;
    }

    void clear() { m_entries.clear(); }

    void swap( OrderedItems& other ) {
        m_entries.swap( other.m_entries );
        std::swap( m_nextNumber, other.m_nextNumber );
    }

private:
    struct Entry {
        ScheduledItem item;
        std::uint64_t number;
    };

    // The heap's order: a after b. The insertion number breaks ties, oldest first.
    struct After {
        bool operator()( Entry const& a, Entry const& b ) const {
            Less const less;
            if ( less( b.item, a.item ) ) {
                return true;
            }
            return !less( a.item, b.item ) && a.number > b.number;
        }
    };

    std::vector<Entry> m_entries;
    std::uint64_t m_nextNumber = 0;
};

// Runs work items, posted from any thread, one at a time on the thread that calls
// RunToCompletion(). Of the due items the lowest priority number runs first, the oldest first
// among equals; timed items fall due by the monotonic time of the injected Clock. Work runs with
// no lock held, so it may push onto its own schedule. After a quit item every item left runs once
// with WorkEvent::flushing set, and then RunToCompletion() returns.
//
// The schedule also judges whether its consumer has fallen behind (IsBlocked): too many items, or
// no return to the schedule within a time limit.
class MainWorkSchedule {
public:
    using Work = std::function<WorkReply( WorkEvent const& )>;

    static constexpr unsigned long kNoCapacityLimit = std::numeric_limits<unsigned long>::max();

    // A limit of 0 turns blocked detection off; capacity bounds the items Push() lets in.
    MainWorkSchedule( Clock const& clock,
                      ThreadModel const& model,
                      unsigned blockedSizeLimit = 0,
                      TimeDifference blockedTimeLimit = 0,
                      unsigned long capacity = kNoCapacityLimit );

    // Takes no lock: the consumer must have finished. Items left are destroyed unrun.
    ~MainWorkSchedule();

    MainWorkSchedule( MainWorkSchedule const& ) = delete;
    MainWorkSchedule& operator=( MainWorkSchedule const& ) = delete;

    // Producers, any thread. A NaN priority or time fails an internal check and inserts
    // nothing. Push waits while the schedule is full.
    void Push( ScheduledItem const& item );
    void Push( ScheduledItem&& item );
    void Push( Work work, double priority );
    void PushAfter( TimeDifference delay, Work work, double priority );
    void PushAt( MonotonicTime when, Work work, double priority );
    bool PushIfCapacityIsAvailable( ScheduledItem const& item );
    void PushOverCapacity( ScheduledItem const& item );

    // Queries and settings, any thread.
    bool IsReady() const;
    std::size_t Size() const;
    MonotonicTime LastPopTime() const;
    void SetBlockedSizeLimit( unsigned limit );
    void SetBlockedTimeLimit( TimeDifference limit );
    void SetExternalBlockFlag( bool blocked );
    bool IsBlocked();
    // Discards every item unrun.
    void Clear();

    // Consumer: the one thread that runs the schedule.
    void RunToCompletion();
    WorkEvent WaitForWork( std::vector<ScheduledItem> const& newItems );
    std::optional<WorkEvent> FlushWork( std::vector<ScheduledItem> const& newItems );

private:
    using ReadySet = OrderedItems<WorkSchedule::LesserPriority>;
    using TimedSet = OrderedItems<WorkSchedule::LesserTime>;

    static void CheckItem( ScheduledItem const& item );

    void PushChecked( ScheduledItem&& item );

    bool Full() const;
    MonotonicTime EarliestTime( MutexLock const& lock ) const;
    void PutWorkOnSchedule( MutexLock const& lock, ScheduledItem&& item );
    void MoveDueItems( MutexLock const& lock );
    WorkEvent PopWorkOffSchedule( MutexLock const& lock, MonotonicTime t, bool flushing );
    WorkEvent WaitForItems( std::vector<ScheduledItem>&& newItems );
    std::optional<WorkEvent> FlushItems( std::vector<ScheduledItem>&& newItems );

    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_workAvailable;
    Owned<ConditionVariable*, DisposeByDeleting> m_spaceAvailable;
    Clock const& m_clock;
    MonotonicTime m_currentTime;
    MonotonicTime m_lastPopTime;
    ReadySet m_ready;
    TimedSet m_timed;
    std::uint64_t m_blockedSizeLimit;
    TimeDifference m_blockedTimeLimit;
    bool m_blocked = false;
    std::uint64_t m_capacity;
    bool m_externalBlockFlag = false;
};

// Pushes an immediate item of priority 0 that asks the consumer to quit.
void PushQuit( MainWorkSchedule& schedule );
