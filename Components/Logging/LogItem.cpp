// LogItem.cpp - log items, their chains and the lock-free queue.

#include "Logging/LogItem.h"

#include <mutex>
#include <unordered_set>
#include <utility>

std::string const& InternThreadName( std::string const& name ) {
    // Never destroyed: items may outlive static destruction, and there are few distinct names.
    static std::mutex* const mutex = new std::mutex;
    static std::unordered_set<std::string>* const names = new std::unordered_set<std::string>;
    std::lock_guard<std::mutex> lock( *mutex );
    return *names->insert( name ).first;
}

LogItem::LogItem( std::string& text,
                  unsigned level,
                  LogName log,
                  unsigned threadId,
                  std::string const& threadName,
                  std::uint64_t timeMillis )
    : LogItem( text, level, log, threadId, &InternThreadName( threadName ), timeMillis ) {}

LogItem::LogItem( std::string& text,
                  unsigned level,
                  LogName log,
                  unsigned threadId,
                  std::string const* internedThreadName,
                  std::uint64_t timeMillis )
    : level( level ),
      log( log ),
      threadId( threadId ),
      threadName( internedThreadName ),
      timeMillis( timeMillis ) {
    this->text.swap( text );
}

LogItem::LogItem( std::string const& text ) : text( text ) {
    static std::string const* const none = &InternThreadName( std::string() );
    threadName = none;
}

void DisposeLogItems( LogItem* first ) {
    // Iteratively: a chain of a hundred thousand items must not recurse that deep.
    while ( first != nullptr ) {
        delete std::exchange( first, first->next );
    }
}

LogItemQueue::~LogItemQueue() {
    DisposeLogItems( m_head.exchange( nullptr, std::memory_order_acquire ) );
}

bool LogItemQueue::Queue( LogItem* item ) {
    LogItem* head = m_head.load( std::memory_order_relaxed );
    do {
        item->next = head;
    } while ( !m_head.compare_exchange_weak( head, item, std::memory_order_release,
                                             std::memory_order_relaxed ) );
    return head == nullptr;
}

LogItem* LogItemQueue::Flush() {
    LogItem* newest = m_head.exchange( nullptr, std::memory_order_acquire );
    LogItem* oldest = nullptr;
    while ( newest != nullptr ) {
        LogItem* const next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    return oldest;
}
