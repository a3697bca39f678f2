// SOAPResultOptions.h - the options of the commands that read question results: context,
// sampling, completion, row counts, aggregation, recent-result buckets and exports.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SOAP/Requests/SOAPOptions.h"

// The request's options with the result readers' fields, each named after its option element.
// Integer and boolean options fall back to their defaults; a text option given twice throws
// TooManyTagsWithSameName. One request, one thread.
class SOAPResultOptions : public SOAPOptions {
public:
    SOAPResultOptions() = default;
    explicit SOAPResultOptions( KorvelSOAPTagData const& optionsElement );
    // Everything read afresh from a copy of the element those options hold.
    explicit SOAPResultOptions( SOAPOptions const& options );

    // Loads the options and then every field, so a second load replaces them all.
    void LoadResultOptions( KorvelSOAPTagData const& optionsElement );

    void SetResultOptionsTag( KorvelSOAPTagData const& optionsElement ) {
        LoadResultOptions( optionsElement );
    }

    // Without most_recent_flag the single value 0; else the buckets' pieces as unsigned
    // numbers, empty, unreadable and zero pieces skipped.
    std::vector<std::uint32_t> GetAgeRanges() const;

    std::int32_t context_id = 0;
    std::int32_t sample_frequency = 600;
    std::int32_t sample_start = 0;
    std::int32_t sample_count = 0;
    std::int32_t pct_done_limit = 99;
    std::int32_t row_counts_only_flag = 0;
    bool hide_errors_flag = false;
    bool include_answer_times_flag = false;
    bool row_counts_only = false;
    // row_counts_only_flag taken as unsigned is above 1.
    bool row_counts_only_beyond_one = false;
    bool aggregate_over_time_flag = false;
    bool most_recent_flag = false;
    bool hide_no_results_flag = false;
    bool aggregate_by_value_flag = false;
    bool include_hashes_flag = false;
    bool export_flag = false;
    bool export_hide_csv_header_flag = false;
    std::int32_t export_format = 0;
    bool allow_cdata_base64_encode_flag = false;
    std::string recent_result_buckets;
    std::string export_leading_text;
    std::string export_trailing_text;
};
