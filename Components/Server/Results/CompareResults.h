// CompareResults.h - the order of select results in the maps of distinct answer rows.

#pragma once

#include <cstddef>

#include "Messages/QueryMessage.h"
#include "Runtime/AbsoluteTime.h"

// A row read with another answer time, so that a lookup need not copy the row to change it.
struct SelectResultWithTime {
    QueryMessage::SelectResult const& row;
    AbsoluteTime answerTime;
};

// A strict weak order: flag bytes (unsigned, lexicographically, a proper prefix first), then the
// singular values, then the plural lists (each lexicographically), then the computer ID when
// compareComputerID is set, then the earlier answer time first. Transparent over
// SelectResultWithTime.
struct CompareResults {
    using is_transparent = void;

    bool compareComputerID = false;

    bool operator()( QueryMessage::SelectResult const& a, QueryMessage::SelectResult const& b ) const {
        return Less( a, a.answerTime, b, b.answerTime );
    }

    bool operator()( SelectResultWithTime const& a, QueryMessage::SelectResult const& b ) const {
        return Less( a.row, a.answerTime, b, b.answerTime );
    }

    bool operator()( QueryMessage::SelectResult const& a, SelectResultWithTime const& b ) const {
        return Less( a, a.answerTime, b.row, b.answerTime );
    }

private:
    // -1, 0 or 1 as a sorts before, with or after b; a proper prefix first. Inline: the summary
    // of a question makes about ten of these per computer.
    template <typename A, typename B>
    static int CompareSequences( A const& a, B const& b ) {
        std::size_t const n = a.size() < b.size() ? a.size() : b.size();
        auto const* x = a.data();
        auto const* y = b.data();
        for ( std::size_t i = 0; i < n; ++i ) {
            if ( x[i] != y[i] ) {
                return x[i] < y[i] ? -1 : 1;
            }
        }
        return a.size() == b.size() ? 0 : ( a.size() < b.size() ? -1 : 1 );
    }

    bool Less( QueryMessage::SelectResult const& a,
               AbsoluteTime aTime,
               QueryMessage::SelectResult const& b,
               AbsoluteTime bTime ) const {
        if ( int const flags = CompareSequences( a.pluralFlags, b.pluralFlags ) ) {
            return flags < 0;
        }
        if ( int const singular = CompareSequences( a.singularResults, b.singularResults ) ) {
            return singular < 0;
        }
        if ( !a.pluralResults.empty() || !b.pluralResults.empty() ) {
            if ( a.pluralResults != b.pluralResults ) {
                return a.pluralResults < b.pluralResults;
            }
        }
        if ( compareComputerID && a.computerID != b.computerID ) {
            return a.computerID < b.computerID;
        }
        return aTime < bTime;
    }
};
