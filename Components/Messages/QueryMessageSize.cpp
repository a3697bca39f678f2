// QueryMessageSize.cpp - sizes by count and the shrinking of plural answers.

#include "Messages/QueryMessageSize.h"

#include <algorithm>
#include <cmath>

std::uint32_t SizeOfHowString( std::string const& s ) {
    return std::uint32_t( s.size() ) + 2;
}

std::uint32_t SizeOfFilterOp( QueryMessage::FilterOperation const& op ) {
    return 24 + SizeOfHowString( op.howString );
}

std::uint32_t SizeOfFilterGroup( QueryMessage::FilterGroup const& group ) {
    std::uint32_t size = 3;
    for ( QueryMessage::FilterOperation const& op : group.ops ) {
        size += SizeOfFilterOp( op );
    }
    for ( QueryMessage::FilterGroup const& subgroup : group.groups ) {
        size += SizeOfFilterGroup( subgroup );
    }
    return size;
}

std::uint32_t SizeOfSelectData( std::vector<QueryMessage::SelectResult> const& rows,
                                std::vector<std::uint32_t> const& selectWhatHashes,
                                std::vector<QueryMessage::FilterGroup> const& selectFilterGroups,
                                bool includeEvaluationTimes ) {
    std::size_t const n = selectWhatHashes.size();
    if ( n == 0 ) {
        return 1;
    }
    bool const counting = n == 2 && selectWhatHashes[0] == 0;
    std::uint32_t size = std::uint32_t( 8 * n + 2 );
    for ( QueryMessage::FilterGroup const& group : selectFilterGroups ) {
        size += SizeOfFilterGroup( group );
    }
    size += 2;
    for ( QueryMessage::SelectResult const& row : rows ) {
        size += std::uint32_t( row.pluralFlags.size() + 4 * row.singularResults.size() );
        for ( std::vector<std::uint32_t> const& plural : row.pluralResults ) {
            size += std::uint32_t( 2 + 4 * plural.size() );
        }
        if ( includeEvaluationTimes ) {
            size += std::uint32_t( 4 * row.evaluationTimes.size() );
        }
        if ( !counting ) {
            size += 8;
        }
    }
    return size;
}

std::uint32_t QueryMessage::SizeOfMessage() const {
    return 76 + SizeOfFilterGroup( m_filterGroup ) + SizeOfFilterGroup( m_managementRightsGroup ) +
           SizeOfSelectData( m_selectResults, m_selectWhatHashes, m_selectFilterGroups,
                             m_includeEvaluationTimes );
}

void GetPluralLengthStats( std::vector<QueryMessage::SelectResult> const& rows,
                           unsigned& count,
                           unsigned& longest,
                           double& mean,
                           double& meanDeviation ) {
    count = 0;
    longest = 0;
    mean = 0;
    meanDeviation = 0;
    double values = 0;
    for ( QueryMessage::SelectResult const& row : rows ) {
        for ( std::vector<std::uint32_t> const& plural : row.pluralResults ) {
            ++count;
            longest = std::max( longest, unsigned( plural.size() ) );
            values += double( plural.size() );
        }
    }
    if ( count == 0 ) {
        return;
    }
    mean = values / count;
    double deviations = 0;
    for ( QueryMessage::SelectResult const& row : rows ) {
        for ( std::vector<std::uint32_t> const& plural : row.pluralResults ) {
            deviations += std::fabs( mean - double( plural.size() ) );
        }
    }
    meanDeviation = deviations / count;
}

void ChopPluralResults( std::vector<QueryMessage::SelectResult>& rows, unsigned limit ) {
    for ( QueryMessage::SelectResult& row : rows ) {
        for ( std::vector<std::uint32_t>& plural : row.pluralResults ) {
            if ( plural.size() > limit ) {
                plural.resize( limit );
            }
        }
    }
}

bool QueryMessage::MakeSmaller( unsigned excess ) {
    if ( m_selectResults.empty() ) {
        return false;
    }
    unsigned count = 0, longest = 0;
    double mean = 0, meanDeviation = 0;
    GetPluralLengthStats( m_selectResults, count, longest, mean, meanDeviation );
    if ( count == 0 ) {
        return false;
    }
    unsigned const step = std::max( excess / ( 4 * count ), 2u );
    unsigned const limit =
        longest < step ? 0 : std::min( unsigned( mean + meanDeviation ), longest - step );
    ChopPluralResults( m_selectResults, limit );
    return true;
}
