// FlatSelectResult.cpp - unpacking, merging and packing select results by column.

#include "Server/Results/FlatSelectResult.h"

#include <cmath>

#include "Foundation/Assertions.h"
#include "Server/Results/SelectResultShape.h"

namespace {

// The row's time is the earliest non-zero column time, or its own time if that is earlier.
AbsoluteTime EarliestColumnTime( AbsoluteTime rowTime, std::vector<AbsoluteTime> const& times ) {
    for ( AbsoluteTime t : times ) {
        if ( t.Seconds() != 0 && t < rowTime ) {
            rowTime = t;
        }
    }
    return rowTime;
}

}  // namespace

FlatSelectResult::FlatSelectResult( std::vector<std::uint32_t> const& whatHashVector,
                                    QueryMessage::SelectResult const& selectResult )
    : m_whatHashVector( whatHashVector ),
      m_selectResult( selectResult ),
      m_answerTime( selectResult.answerTime ) {
    m_simpleFlags = ToSimpleFlags( m_whatHashVector, m_selectResult.pluralFlags );
    BuildSimpleResults();
    BuildSimplePerColumnAnswerTimes();
}

std::vector<bool> FlatSelectResult::ToSimpleFlags(
    std::vector<std::uint32_t> const& whatHashVector,
    InlineVector<std::uint8_t, 8> const& pluralFlags ) {
    QueryMessage::SelectResult flagsOnly;
    flagsOnly.pluralFlags = pluralFlags;
    std::vector<bool> flags( whatHashVector.size() );
    for ( std::size_t i = 0; i < flags.size(); ++i ) {
        flags[i] = IsPluralColumn( flagsOnly, i );
    }
    return flags;
}

void FlatSelectResult::BuildSimpleResults() {
    m_columnResults.clear();
    m_columnResults.reserve( m_simpleFlags.size() );
    std::size_t plural = 0;
    std::size_t singular = 0;
    for ( bool isPlural : m_simpleFlags ) {
        if ( isPlural ) {
            m_columnResults.push_back( plural < m_selectResult.pluralResults.size()
                                           ? m_selectResult.pluralResults[plural]
                                           : std::vector<std::uint32_t>() );
            ++plural;
        } else {
            m_columnResults.push_back( { singular < m_selectResult.singularResults.size()
                                             ? m_selectResult.singularResults[singular]
                                             : QueryMessage::NoResultsHash } );
            ++singular;
        }
    }
}

void FlatSelectResult::BuildSimplePerColumnAnswerTimes() {
    std::vector<AbsoluteTime> const& given = m_selectResult.perColumnAnswerTimes;
    std::size_t const columns = m_simpleFlags.size();
    if ( given.empty() ) {
        m_perColumnAnswerTimes.assign( columns, m_selectResult.answerTime );
        return;
    }
    // One time per column, so that merging never reads past the times a row brought.
    m_perColumnAnswerTimes.assign( given.begin(),
                                   given.begin() + std::ptrdiff_t( std::min( columns, given.size() ) ) );
    m_perColumnAnswerTimes.resize( columns, m_selectResult.answerTime );
}

void FlatSelectResult::ToSelectResult( QueryMessage::SelectResult& out ) const {
    out.computerID = m_selectResult.computerID;
    out.perColumnAnswerTimes = m_perColumnAnswerTimes;
    out.answerTime = EarliestColumnTime( m_answerTime, m_perColumnAnswerTimes );
    out.pluralFlags.clear();
    out.singularResults.clear();
    out.pluralResults.clear();
    for ( std::size_t i = 0; i < m_simpleFlags.size(); ++i ) {
        if ( m_simpleFlags[i] ) {
            out.pluralResults.push_back( m_columnResults[i] );
        } else {
            out.singularResults.push_back( m_columnResults[i].empty() ? QueryMessage::NoResultsHash
                                                                      : m_columnResults[i][0] );
        }
    }
    ToPluralFlags( m_simpleFlags, out.pluralFlags );
}

void FlatSelectResult::BuildSelectResult( std::vector<std::uint32_t> const& sourceWhatHashes,
                                          std::vector<std::uint32_t> const& destinationWhatHashes,
                                          FlatSelectResult const& source,
                                          QueryMessage::SelectResult& out ) {
    out.answerTime = source.m_answerTime;
    std::vector<bool> flags;
    flags.reserve( destinationWhatHashes.size() );
    std::size_t const sourceColumns =
        std::min( sourceWhatHashes.size(), source.m_simpleFlags.size() );
    for ( std::uint32_t whatHash : destinationWhatHashes ) {
        std::size_t j = 0;
        while ( j < sourceColumns && sourceWhatHashes[j] != whatHash ) {
            ++j;
        }
        bool plural = false;
        AbsoluteTime columnTime;
        if ( j < sourceColumns ) {
            plural = source.m_simpleFlags[j];
            std::vector<std::uint32_t> const& values = source.m_columnResults[j];
            if ( plural ) {
                out.pluralResults.push_back( values );
            } else {
                out.singularResults.push_back( values.empty() ? QueryMessage::NoResultsHash
                                                              : values[0] );
            }
            columnTime = source.m_perColumnAnswerTimes[j];
        } else {
            out.singularResults.push_back( QueryMessage::NoResultsHash );
        }
        out.perColumnAnswerTimes.push_back( columnTime );
        flags.push_back( plural );
    }
    out.computerID = source.m_selectResult.computerID;
    ToPluralFlags( flags, out.pluralFlags );
    out.answerTime = EarliestColumnTime( out.answerTime, out.perColumnAnswerTimes );
}

bool FlatSelectResult::MergeFlatSelectResult( std::vector<std::uint32_t> const& sourceWhatHashes,
                                              FlatSelectResult const& source ) {
    KORVEL_ASSERT( m_whatHashVector.size() == m_simpleFlags.size() );
    if ( m_whatHashVector.empty() ) {
        return false;
    }
    std::size_t const sourceColumns =
        std::min( sourceWhatHashes.size(), source.m_simpleFlags.size() );
    bool changed = false;
    for ( std::size_t i = 0; i < m_whatHashVector.size(); ++i ) {
        for ( std::size_t j = 0; j < sourceColumns; ++j ) {
            // A NaN time is never later.
            if ( sourceWhatHashes[j] != m_whatHashVector[i] ||
                 !( source.m_perColumnAnswerTimes[j] > m_perColumnAnswerTimes[i] ) ) {
                continue;
            }
            m_simpleFlags[i] = source.m_simpleFlags[j];
            m_columnResults[i] = source.m_columnResults[j];
            m_perColumnAnswerTimes[i] = source.m_perColumnAnswerTimes[j];
            if ( m_whatHashVector.size() == 1 ) {
                m_answerTime = source.m_answerTime;
            }
            changed = true;
            break;
        }
    }
    return changed;
}

std::size_t FlatSelectResult::MergeComputerToResultMap(
    std::vector<std::uint32_t> const& sourceWhatHashes,
    std::vector<std::uint32_t> const& destinationWhatHashes,
    ComputerToResultMap const& source,
    ComputerToResultMap& destination ) {
    std::size_t malformed = 0;
    for ( auto const& [computerID, sourceResult] : source ) {
        if ( !IsConsistentSelectResult( sourceResult, sourceWhatHashes.size() ) ) {
            ++malformed;
            continue;
        }
        FlatSelectResult const flatSource( sourceWhatHashes, sourceResult );
        auto const found = destination.find( computerID );
        if ( found != destination.end() ) {
            FlatSelectResult own( destinationWhatHashes, found->second );
            if ( own.MergeFlatSelectResult( sourceWhatHashes, flatSource ) ) {
                QueryMessage::SelectResult merged;
                own.ToSelectResult( merged );
                found->second = std::move( merged );
            }
        } else {
            QueryMessage::SelectResult built;
            BuildSelectResult( sourceWhatHashes, destinationWhatHashes, flatSource, built );
            destination.emplace( computerID, std::move( built ) );
        }
    }
    return malformed;
}
