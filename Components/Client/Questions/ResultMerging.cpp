// ResultMerging.cpp - counts, value-count maps, rows and deletion rows of question results.

#include "Client/Questions/ResultMerging.h"

#include <algorithm>

namespace {

std::int32_t Wrapping( std::int64_t x ) {
    return static_cast<std::int32_t>( static_cast<std::uint32_t>( x ) );
}

// The counting rows of the question as a map, each answer row added with its count times sign.
void MergeRows( ValueCountMap& map,
                std::vector<QueryMessage::SelectResult> const& rows,
                std::int32_t sign,
                std::uint32_t maximumUniqueValues,
                bool& overflow ) {
    for ( QueryMessage::SelectResult const& row : rows ) {
        if ( row.singularResults.size() == 2 ) {
            std::int32_t const count = static_cast<std::int32_t>( row.singularResults[0] );
            UpdateResultMap( map, row.singularResults[1], Wrapping( std::int64_t( sign ) * count ),
                             maximumUniqueValues, overflow );
        }
    }
}

void SetRows( QueryMessage& question, std::vector<QueryMessage::SelectResult> rows ) {
    question.MutableSelectResults() = std::move( rows );
}

}  // namespace

void ConvertResultVectorToMap( std::vector<QueryMessage::SelectResult> const& rows,
                               ValueCountMap& map ) {
    for ( QueryMessage::SelectResult const& row : rows ) {
        if ( row.singularResults.size() == 2 ) {
            map[row.singularResults[1]] = static_cast<std::int32_t>( row.singularResults[0] );
        }
    }
}

QueryMessage::SelectResult MakeCountingRow( std::int32_t count, std::uint32_t value ) {
    QueryMessage::SelectResult row;
    row.pluralFlags = { 0 };
    row.singularResults = { static_cast<std::uint32_t>( count ), value };
    row.computerID = 0;
    row.answerTime = QueryMessage::Epoch();
    return row;
}

void ConvertResultMapToVector( std::vector<QueryMessage::SelectResult>& rows,
                               ValueCountMap const& map ) {
    rows.clear();
    for ( auto const& [value, count] : map ) {
        if ( count != 0 ) {
            rows.push_back( MakeCountingRow( count, value ) );
        }
    }
}

void UpdateResultMap( ValueCountMap& map,
                      std::uint32_t value,
                      std::int32_t count,
                      std::uint32_t maximumUniqueValues,
                      bool& overflow ) {
    auto const found = map.find( value );
    if ( found != map.end() ) {
        found->second = Wrapping( std::int64_t( found->second ) + count );
    } else if ( map.size() < maximumUniqueValues ) {
        map.emplace( value, count );
    } else {
        overflow = true;
        std::int32_t& tooMany = map[QueryMessage::TooManyResultsHash];
        tooMany = Wrapping( std::int64_t( tooMany ) + count );
    }
}

QueryMessage::SelectResult MakeDeletionRow( std::uint32_t computerID,
                                            AbsoluteTime time,
                                            std::size_t columnCount ) {
    QueryMessage::SelectResult row;
    row.computerID = computerID;
    row.answerTime = time;
    row.pluralResults.assign( columnCount, { QueryMessage::ActionStatusVerifiedHash } );
    row.pluralFlags.assign( ( columnCount + 7 ) / 8, 0 );
    for ( std::size_t i = 0; i < columnCount; ++i ) {
        row.pluralFlags[i / 8] |= std::uint8_t( 0x80u >> ( i % 8 ) );
    }
    return row;
}

bool AddResults( QueryMessage& question, QueryMessage const& answer, bool& overflow ) {
    if ( question.SelectWhatHashes() != answer.SelectWhatHashes() ) {
        return false;
    }
    question.tested += answer.tested;
    question.passed += answer.passed;
    question.mrTested += answer.mrTested;
    question.mrPassed += answer.mrPassed;
    if ( question.IsCountingQuestion() ) {
        ValueCountMap map;
        ConvertResultVectorToMap( question.SelectResults(), map );
        MergeRows( map, answer.SelectResults(), 1, question.MaxUniqueValues(), overflow );
        std::vector<QueryMessage::SelectResult> rows;
        ConvertResultMapToVector( rows, map );
        SetRows( question, std::move( rows ) );
    } else {
        std::vector<QueryMessage::SelectResult>& rows = question.MutableSelectResults();
        rows.insert( rows.end(), answer.SelectResults().begin(), answer.SelectResults().end() );
    }
    return true;
}

bool SubtractAndAddResults( AbsoluteTime time,
                            QueryMessage& question,
                            QueryMessage const& lastAnswer,
                            QueryMessage const& answer,
                            bool& overflow ) {
    if ( question.SelectWhatHashes() != lastAnswer.SelectWhatHashes() ||
         question.SelectWhatHashes() != answer.SelectWhatHashes() ) {
        return false;
    }
    question.tested = question.tested - lastAnswer.tested + answer.tested;
    question.passed = question.passed - lastAnswer.passed + answer.passed;
    question.mrTested = question.mrTested - lastAnswer.mrTested + answer.mrTested;
    question.mrPassed = question.mrPassed - lastAnswer.mrPassed + answer.mrPassed;
    if ( question.IsCountingQuestion() ) {
        ValueCountMap map;
        ConvertResultVectorToMap( question.SelectResults(), map );
        MergeRows( map, lastAnswer.SelectResults(), -1, question.MaxUniqueValues(), overflow );
        MergeRows( map, answer.SelectResults(), 1, question.MaxUniqueValues(), overflow );
        std::vector<QueryMessage::SelectResult> rows;
        ConvertResultMapToVector( rows, map );
        SetRows( question, std::move( rows ) );
        return true;
    }
    if ( question.SelectWhatHashes().empty() ) {
        return true;
    }
    std::size_t const columns = question.SelectWhatHashes().size();
    std::vector<QueryMessage::SelectResult>& rows = question.MutableSelectResults();
    if ( answer.SelectResults().empty() ) {
        for ( QueryMessage::SelectResult const& old : lastAnswer.SelectResults() ) {
            rows.push_back( MakeDeletionRow( old.computerID, time, columns ) );
        }
    } else {
        rows.insert( rows.end(), answer.SelectResults().begin(), answer.SelectResults().end() );
    }
    return true;
}

bool AnswersDiffer( QueryMessage const& lastAnswer, QueryMessage const& answer ) {
    if ( lastAnswer.SelectWhatHashes() != answer.SelectWhatHashes() ||
         lastAnswer.tested != answer.tested || lastAnswer.passed != answer.passed ||
         lastAnswer.mrTested != answer.mrTested || lastAnswer.mrPassed != answer.mrPassed ) {
        return true;
    }
    auto const& a = lastAnswer.SelectResults();
    auto const& b = answer.SelectResults();
    if ( a.size() != b.size() ) {
        return true;
    }
    for ( std::size_t i = 0; i < a.size(); ++i ) {
        if ( a[i].pluralFlags != b[i].pluralFlags || a[i].singularResults != b[i].singularResults ||
             a[i].pluralResults != b[i].pluralResults ) {
            return true;
        }
    }
    return false;
}
