// CompareResults.h - the order of select results in the maps of distinct answer rows.

#pragma once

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
    bool Less( QueryMessage::SelectResult const& a,
               AbsoluteTime aTime,
               QueryMessage::SelectResult const& b,
               AbsoluteTime bTime ) const;
};
