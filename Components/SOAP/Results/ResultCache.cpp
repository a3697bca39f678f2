// ResultCache.cpp - copying a result cache and its last-access stamp.

#include "SOAP/Results/ResultCache.h"

template <typename Source>
void ResultCache::TakeFields( Source&& other ) {
    reportIDSet = std::forward<Source>( other ).reportIDSet;
    computerToResultMap = std::forward<Source>( other ).computerToResultMap;
    howHashToCountMap = std::forward<Source>( other ).howHashToCountMap;
    mostRecentQIDAndTimeMap = std::forward<Source>( other ).mostRecentQIDAndTimeMap;
    whatHashVector = std::forward<Source>( other ).whatHashVector;
    tested = other.tested;
    passed = other.passed;
    mr_tested = other.mr_tested;
    mr_passed = other.mr_passed;
    reportCount = other.reportCount;
    noFilterFlag = other.noFilterFlag;
    m_lastAccessedMinute.store( other.m_lastAccessedMinute.load() );
}

ResultCache::ResultCache( ResultCache const& other ) {
    TakeFields( other );
}

ResultCache::ResultCache( ResultCache&& other ) noexcept {
    TakeFields( std::move( other ) );
}

ResultCache& ResultCache::operator=( ResultCache const& other ) {
    if ( this != &other ) {
        TakeFields( other );
    }
    return *this;
}

ResultCache& ResultCache::operator=( ResultCache&& other ) noexcept {
    if ( this != &other ) {
        TakeFields( std::move( other ) );
    }
    return *this;
}

void ResultCache::UpdateLastAccessedMinute( std::uint32_t minute ) const {
    m_lastAccessedMinute.exchange( minute );
}

bool ResultCache::IsLastAccessedOlderThan( AbsoluteTime t ) const {
    std::uint32_t const minute = m_lastAccessedMinute.load();
    return minute == 0 || t > StartOfGregorianYear( 2000 ) + TimeDifference( minute * 60.0 );
}
