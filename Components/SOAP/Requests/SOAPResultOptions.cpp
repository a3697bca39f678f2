// SOAPResultOptions.cpp - reading the result readers' options.

#include "SOAP/Requests/SOAPResultOptions.h"

#include "Foundation/StringHelpers.h"

SOAPResultOptions::SOAPResultOptions( KorvelSOAPTagData const& optionsElement ) {
    LoadResultOptions( optionsElement );
}

SOAPResultOptions::SOAPResultOptions( SOAPOptions const& options ) {
    KorvelSOAPTagData const element = options.GetOptionsTag();
    LoadResultOptions( element );
}

void SOAPResultOptions::LoadResultOptions( KorvelSOAPTagData const& optionsElement ) {
    SetOptionsTag( optionsElement );
    context_id = GetOption<int>( "context_id", 0 );
    sample_frequency = GetOption<int>( "sample_frequency", 600 );
    sample_start = GetOption<int>( "sample_start", 0 );
    sample_count = GetOption<int>( "sample_count", 0 );
    pct_done_limit = GetOption<int>( "pct_done_limit", 99 );
    hide_errors_flag = GetOption( "hide_errors_flag", false );
    include_answer_times_flag = GetOption( "include_answer_times_flag", false );
    row_counts_only_flag = GetOption<int>( "row_counts_only_flag", 0 );
    row_counts_only = row_counts_only_flag != 0;
    row_counts_only_beyond_one = static_cast<std::uint32_t>( row_counts_only_flag ) > 1;
    aggregate_over_time_flag = GetOption( "aggregate_over_time_flag", false );
    most_recent_flag = GetOption( "most_recent_flag", false );
    hide_no_results_flag = GetOption( "hide_no_results_flag", false );
    include_hashes_flag = GetOption( "include_hashes_flag", false );
    recent_result_buckets = GetOptionString( "recent_result_buckets" );
    export_flag = GetOption( "export_flag", false );
    export_hide_csv_header_flag = GetOption( "export_hide_csv_header_flag", false );
    allow_cdata_base64_encode_flag = GetOption( "allow_cdata_base64_encode_flag", false );
    export_format = GetOption<int>( "export_format", 0 );
    export_leading_text = GetOptionString( "export_leading_text" );
    export_trailing_text = GetOptionString( "export_trailing_text" );
    aggregate_by_value_flag = GetOption( "aggregate_by_value_flag", false );
}

std::vector<std::uint32_t> SOAPResultOptions::GetAgeRanges() const {
    if ( !most_recent_flag ) {
        return { 0 };
    }
    std::vector<std::uint32_t> ranges;
    if ( !recent_result_buckets.empty() ) {
        MySplit( ranges, recent_result_buckets, ',' );
    }
    return ranges;
}
