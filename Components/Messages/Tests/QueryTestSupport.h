// QueryTestSupport.h - building questions field by field for tests.

#pragma once

#include <vector>

#include "Messages/QueryMessage.h"

// The constructor's arguments with the defaults of a default question; Build() calls it.
struct QuestionParts {
    std::uint32_t ttl = 0, initialTTL = 0, questionID = 0, reportID = 0, serial = 0;
    AbsoluteTime expiration;
    QueryMessage::FilterGroup filterGroup, managementRightsGroup;
    bool includeEvaluationTimes = false;
    std::uint32_t hopsPerReport = 0, minHopsPerReport = 0, maxUniqueValues = 0;
    std::uint32_t tested = 0, passed = 0, mrTested = 0, mrPassed = 0, sizeLimit = 64000;
    TimeDifference suppressStaleTime = 10, checkDiffsTime = 10, minReportTime = 5;
    std::vector<QueryMessage::SelectResult> selectResults;
    std::vector<std::uint32_t> selectWhatHashes;
    std::vector<QueryMessage::FilterGroup> selectFilterGroups;
    std::vector<TimeDifference> selectMaxAges;
    bool skipLockFlag = false, resetTTL = false;

    QueryMessage Build() const {
        return QueryMessage( ttl, initialTTL, questionID, reportID, serial, expiration, filterGroup,
                             managementRightsGroup, includeEvaluationTimes, hopsPerReport,
                             minHopsPerReport, maxUniqueValues, tested, passed, mrTested, mrPassed,
                             sizeLimit, suppressStaleTime, checkDiffsTime, minReportTime,
                             selectResults, selectWhatHashes, selectFilterGroups, selectMaxAges,
                             skipLockFlag, resetTTL );
    }

    // n columns with what hashes 1..n and maximum ages 60 s.
    QuestionParts& Columns( unsigned n ) {
        selectWhatHashes.clear();
        for ( unsigned i = 0; i < n; ++i ) {
            selectWhatHashes.push_back( i + 1 );
        }
        selectMaxAges.assign( n, TimeDifference( 60 ) );
        return *this;
    }
};

// A row of n columns, the columns in `plural` plural with the given lists, the others singular.
inline QueryMessage::SelectResult MakeRow( unsigned n,
                                           std::vector<unsigned> const& plural,
                                           std::vector<std::vector<std::uint32_t>> const& lists,
                                           std::uint32_t computerID = 7 ) {
    QueryMessage::SelectResult row;
    row.pluralFlags.assign( ( ( n - 1 ) / 8 ) + 1, 0 );
    for ( unsigned column : plural ) {
        row.pluralFlags[column / 8] |= std::uint8_t( 0x80 >> ( column % 8 ) );
    }
    row.singularResults.assign( n - plural.size(), 0x11111111 );
    row.pluralResults = lists;
    row.computerID = computerID;
    row.answerTime = QueryMessage::Epoch() + TimeDifference( 100 );
    return row;
}
