// CompareResults.cpp - the order of select results.

#include "Server/Results/CompareResults.h"

#include <algorithm>

namespace {

// -1, 0 or 1 as a sorts before, with or after b.
template <typename A, typename B>
int CompareSequences( A const& a, B const& b ) {
    auto const [aEnd, bEnd] = std::mismatch( a.begin(), a.end(), b.begin(), b.end() );
    if ( aEnd == a.end() ) {
        return bEnd == b.end() ? 0 : -1;
    }
    if ( bEnd == b.end() ) {
        return 1;
    }
    return *aEnd < *bEnd ? -1 : 1;
}

}  // namespace

bool CompareResults::Less( QueryMessage::SelectResult const& a,
                           AbsoluteTime aTime,
                           QueryMessage::SelectResult const& b,
                           AbsoluteTime bTime ) const {
    if ( int const flags = CompareSequences( a.pluralFlags, b.pluralFlags ) ) {
        return flags < 0;
    }
    if ( int const singular = CompareSequences( a.singularResults, b.singularResults ) ) {
        return singular < 0;
    }
    if ( a.pluralResults != b.pluralResults ) {
        return a.pluralResults < b.pluralResults;
    }
    if ( compareComputerID && a.computerID != b.computerID ) {
        return a.computerID < b.computerID;
    }
    return aTime < bTime;
}
