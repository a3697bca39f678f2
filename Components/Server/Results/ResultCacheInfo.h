// ResultCacheInfo.h - the summary of a question's result cache that the API returns as a
// result_info element, and its computation with the distinct answer rows.

#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Messages/QueryMessage.h"
#include "Runtime/AbsoluteTime.h"
#include "Server/Results/CompareResults.h"

class KorvelSOAPTagData;
class ResultCache;
class SQLStringHashes;

class ResultCacheInfo {
public:
    struct Options {
        Options() = default;

        bool excludeErrorRows = false;
        bool excludeNoResultRows = false;
        bool allQuestionIDs = false;
        bool statusColumnOnly = false;
        bool collectQuestionIDs = true;
        bool rowCountFlag = false;
        std::uint32_t actionID = 0;
    };

    ResultCacheInfo() = default;
    ResultCacheInfo( std::uint32_t questionID,
                     std::uint32_t savedQuestionID,
                     std::uint32_t secondsSinceIssued,
                     std::uint32_t issueSeconds,
                     std::uint32_t expireSeconds,
                     std::uint32_t estimatedTotal,
                     std::uint32_t selectCount );
    // Reads a result_info element; missing children leave their fields at 0.
    explicit ResultCacheInfo( KorvelSOAPTagData const& element );

    // Copies the report, tested and passed counts.
    void SetResultCacheInfo( ResultCache const& cache );

    // The result_info element with its twenty children, without white space.
    std::string ToXML() const;

    std::uint32_t report_count = 0;
    std::uint32_t row_count = 0;
    std::uint32_t row_count_machines = 0;
    std::uint32_t no_results_count = 0;
    std::uint32_t error_count = 0;
    std::uint32_t tested = 0;
    std::uint32_t passed = 0;
    std::uint32_t mr_tested = 0;
    std::uint32_t mr_passed = 0;
    std::uint32_t question_id = 0;
    std::uint32_t saved_question_id = 0;
    std::uint32_t archived_question_id = 0;
    std::uint32_t age = 0;
    std::uint32_t id = 0;
    std::uint32_t seconds_since_issued = 0;
    std::uint32_t issue_seconds = 0;
    std::uint32_t expire_seconds = 0;
    std::uint32_t estimated_total = 0;
    std::uint32_t select_count = 0;
    std::vector<std::uint32_t> whatHashVector;
    Options options;
    // Rows left out because they did not hold what their column flags announce (agents' input);
    // not part of the element.
    std::uint32_t malformed_row_count = 0;
};

using DistinctResultRows = std::map<QueryMessage::SelectResult, std::set<std::uint32_t>, CompareResults>;

// The what-hash of the action-status column.
constexpr std::uint32_t ACTION_STATUS_WHAT_HASH = 0x6ad683ff;

// Summarises the cache and adds its distinct rows, each with the computers that gave it, and the
// question IDs of the counted answers to the caller's containers. Question ID 0 means any; a
// verification question ID 0 means none (the verification cache is then not read). Rows whose
// values do not match their column flags are skipped and counted in malformed_row_count.
ResultCacheInfo MakeResultCacheInfo( SQLStringHashes& hashes,
                                     std::uint32_t questionID,
                                     std::uint32_t verificationQuestionID,
                                     ResultCacheInfo::Options const& options,
                                     ResultCache const& cache,
                                     ResultCache const& verificationCache,
                                     AbsoluteTime now,
                                     std::vector<std::uint32_t> const& ages,
                                     std::set<std::uint32_t>& questionIDs,
                                     DistinctResultRows& distinctRows );

ResultCacheInfo MakeResultCacheInfo( SQLStringHashes& hashes,
                                     std::uint32_t questionID,
                                     std::uint32_t verificationQuestionID,
                                     ResultCacheInfo::Options const& options,
                                     ResultCache const& cache,
                                     ResultCache const& verificationCache,
                                     AbsoluteTime now,
                                     std::vector<std::uint32_t> const& ages );
