// FlatSelectResult.h - one computer's select result unpacked per column, merged with another
// question's by column answer time and packed into another question's column layout.

#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "Messages/QueryMessage.h"
#include "Runtime/AbsoluteTime.h"

// A short-lived working value: built from a what-hash vector and a select result, merged and
// dropped within one merge. Columns are named by their what-hashes. Select results that do not
// hold what their flags announce are read within their actual sizes: a missing flag reads as a
// singular column, a missing singular value as QueryMessage::NoResultsHash and a missing plural
// list as an empty list; a column without its own answer time takes the row's. Takes no lock.
class FlatSelectResult {
public:
    using ComputerToResultMap = std::map<std::uint32_t, QueryMessage::SelectResult>;

    FlatSelectResult( std::vector<std::uint32_t> const& whatHashVector,
                      QueryMessage::SelectResult const& selectResult );

    // One flag per what-hash, most significant bit of each flag byte first; missing bytes give
    // false.
    static std::vector<bool> ToSimpleFlags( std::vector<std::uint32_t> const& whatHashVector,
                                            InlineVector<std::uint8_t, 8> const& pluralFlags );
    void BuildSimpleResults();
    void BuildSimplePerColumnAnswerTimes();

    // Appends the flags packed most significant bit first; the unused low bits of the last byte
    // are zero.
    template <typename ByteVector>
    static void ToPluralFlags( std::vector<bool> const& flags, ByteVector& out );

    // Packs this result in its own column order. The evaluation times of out stay as they are.
    void ToSelectResult( QueryMessage::SelectResult& out ) const;
    // Packs the source into the destination column order; a destination column the source does
    // not have becomes the singular value NoResultsHash with column time 0.
    static void BuildSelectResult( std::vector<std::uint32_t> const& sourceWhatHashes,
                                   std::vector<std::uint32_t> const& destinationWhatHashes,
                                   FlatSelectResult const& source,
                                   QueryMessage::SelectResult& out );
    // Takes each own column that the source answered strictly later; true when any was taken.
    bool MergeFlatSelectResult( std::vector<std::uint32_t> const& sourceWhatHashes,
                                FlatSelectResult const& source );
    // Merges every computer of the source map into the destination map. Source rows that do not
    // hold what their flags announce are left out; the answer is how many were.
    static std::size_t MergeComputerToResultMap(
        std::vector<std::uint32_t> const& sourceWhatHashes,
        std::vector<std::uint32_t> const& destinationWhatHashes,
        ComputerToResultMap const& source,
        ComputerToResultMap& destination );

    std::vector<bool> const& SimpleFlags() const { return m_simpleFlags; }

    std::vector<std::vector<std::uint32_t>> const& ColumnResults() const { return m_columnResults; }

    std::vector<AbsoluteTime> const& PerColumnAnswerTimes() const {
        return m_perColumnAnswerTimes;
    }

    AbsoluteTime AnswerTime() const { return m_answerTime; }

private:
    std::vector<std::uint32_t> m_whatHashVector;
    std::vector<bool> m_simpleFlags;
    std::vector<std::vector<std::uint32_t>> m_columnResults;
    std::vector<AbsoluteTime> m_perColumnAnswerTimes;
    QueryMessage::SelectResult m_selectResult;
    AbsoluteTime m_answerTime;
};

template <typename ByteVector>
void FlatSelectResult::ToPluralFlags( std::vector<bool> const& flags, ByteVector& out ) {
    std::uint8_t accumulator = 0;
    std::size_t const n = flags.size();
    for ( std::size_t i = 0; i < n; ++i ) {
        accumulator = static_cast<std::uint8_t>( ( accumulator << 1 ) | ( flags[i] ? 1 : 0 ) );
        if ( i % 8 == 7 ) {
            out.push_back( accumulator );
            accumulator = 0;
        }
    }
    if ( n % 8 != 0 ) {
        out.push_back( static_cast<std::uint8_t>( accumulator << ( 8 - n % 8 ) ) );
    }
}
