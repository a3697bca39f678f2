// FilterEvaluation.cpp - filter tests against texts, values and a node's observations.

#include "Client/Questions/FilterEvaluation.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include <boost/regex.hpp>

#include "Client/Questions/HashedString.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/ObservationHistoryCollection.h"
#include "Client/Questions/QuestionServices.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringUtilities.h"
#include "Messages/ValueComparators.h"

namespace {

using Op = QueryMessage::FilterOperation;

constexpr double kHundredYears = 3155695200.0;

// Expressions recur: delimiters are few (white space and the delimiter table), and a question
// arrives as several copies and is answered again at each difference check. Each thread keeps
// the ones it compiled, at most 256 at a time.
boost::regex const& CachedExpression( std::string const& pattern, bool ignoreCase ) {
    thread_local std::map<std::string, std::unique_ptr<boost::regex const>, std::less<>> caches[2];
    auto& cache = caches[ignoreCase ? 1 : 0];
    auto found = cache.find( pattern );
    if ( found == cache.end() ) {
        if ( cache.size() >= 256 ) {
            cache.clear();
        }
        boost::regex::flag_type options = boost::regex::ECMAScript;
        if ( ignoreCase ) {
            options = options | boost::regex::icase;
        }
        found = cache.emplace( pattern, std::make_unique<boost::regex const>( pattern, options ) )
                    .first;
    }
    return *found->second;
}

char OtherCase( char c ) {
    if ( c >= 'a' && c <= 'z' ) {
        return char( c - 'a' + 'A' );
    }
    if ( c >= 'A' && c <= 'Z' ) {
        return char( c - 'A' + 'a' );
    }
    return c;
}

bool CompareWords( std::uint32_t observed, Op const& op ) {
    if ( op.flags & FilterFlags::Equal ) {
        return observed == op.howHash;
    }
    if ( op.flags & FilterFlags::Greater ) {
        return observed > op.howHash;
    }
    return observed < op.howHash;
}

// The single-text test; may throw.
bool TestText( Op const& op, std::string const& text ) {
    bool result = false;
    bool const ignoreCase = ( op.flags & FilterFlags::IgnoreCase ) != 0;
    switch ( op.GetOperator() ) {
    case Op::Hash:
        result = CompareWords( HashedString::HashWithCaseFlag( text, ignoreCase ), op );
        break;
    case Op::NumericInteger:
        result = CompareWords( std::uint32_t( std::strtol( text.c_str(), nullptr, 10 ) ), op );
        break;
    case Op::RegexMatch:
        result = boost::regex_match( text, CachedExpression( op.howString, ignoreCase ) );
        break;
    default: {
        FilterOperationLessFunction const& less =
            op.GetOperator() == Op::String && ignoreCase
                ? FilterOperationLessFunction( BoostILexCompare )
                : FilterOperationLessFunctions[op.GetOperator()];
        if ( op.flags & FilterFlags::Equal ) {
            result = !less( text, op.howString ) && !less( op.howString, text );
        } else if ( op.flags & FilterFlags::Greater ) {
            result = less( op.howString, text );
        } else {
            result = less( text, op.howString );
        }
    }
    }
    return ( op.flags & FilterFlags::Not ) ? !result : result;
}

bool TestValue( Op const& op, ObservedValue const& value ) {
    unsigned const index = FilterFlags::DelimiterIndex( op.flags );
    // The whole text is the one column: test it in place.
    if ( FilterFlags::Delimiter( op.flags ) == 0 && !( op.flags & FilterFlags::Substring ) ) {
        return index <= 1 && TestText( op, value.value.String() );
    }
    std::vector<std::string> const columns = GetFilterSubStrings( op, value.value.String() );
    if ( index != 0 ) {
        return columns.size() >= index && TestText( op, columns[index - 1] );
    }
    bool const all = ( op.flags & FilterFlags::AllValues ) != 0;
    bool result = false;
    for ( std::string const& column : columns ) {
        result = TestText( op, column );
        if ( result != all ) {
            break;
        }
    }
    return result;
}

// The and/or walk over a group's members, skipping neutral ones; a group left with none
// passes as an empty group does.
template <typename TestOp>
bool WalkGroup( QueryMessage::FilterGroup const& group, TestOp const& testOp ) {
    bool result = true;
    bool any = false;
    bool done = false;
    for ( Op const& op : group.ops ) {
        if ( IsParameterDefinition( op ) ) {
            continue;
        }
        any = true;
        result = testOp( op );
        if ( result != group.andFlag ) {
            done = true;
            break;
        }
    }
    if ( !done ) {
        for ( QueryMessage::FilterGroup const& sub : group.groups ) {
            if ( IsNeutralGroup( sub ) ) {
                continue;
            }
            any = true;
            result = WalkGroup( sub, testOp );
            if ( result != group.andFlag ) {
                break;
            }
        }
    }
    if ( !any ) {
        result = true;
    }
    return group.notFlag ? !result : result;
}

bool Fresh( Observation const& o, AbsoluteTime now, TimeDifference window ) {
    return now - window <= o.observed.end && o.observed.end <= now;
}

}  // namespace

bool IsParameterDefinition( QueryMessage::FilterOperation const& op ) {
    return op.maxAge.Seconds() >= kHundredYears && op.howHash == 0 &&
           op.GetOperator() == Op::Hash && op.howString.compare( 0, 8, "<sensor>" ) == 0;
}

bool IsNeutralGroup( QueryMessage::FilterGroup const& group ) {
    return IsSigGroup( group ) || ( group.groups.empty() && group.ops.size() == 1 &&
                                    IsParameterDefinition( group.ops.front() ) );
}

std::string GetFilterSubString( std::string const& text, std::uint32_t selector ) {
    std::size_t const size = text.size();
    std::size_t start = selector >> 14;
    if ( selector & 0x80000000u ) {
        std::size_t const back = 0x40000 - ( start & 0x3FFFF );
        start = back <= size ? size - back : 0;
    }
    std::size_t length = selector & 0x3FFF;
    if ( start >= size ) {
        return std::string();
    }
    if ( length == 0x3FFF || length > size - start ) {
        length = size - start;
    }
    return text.substr( start, length );
}

std::vector<std::string> GetFilterSubStrings( QueryMessage::FilterOperation const& op,
                                              std::string const& text ) {
    std::string const base =
        ( op.flags & FilterFlags::Substring ) ? GetFilterSubString( text, op.howHash ) : text;
    unsigned const code = FilterFlags::Delimiter( op.flags );
    if ( code == 0 ) {
        return { base };
    }
    std::string delimiter;
    if ( code == 127 ) {
        delimiter = "[[:space:]]+";
    } else if ( code >= 128 ) {
        delimiter = RemapDelimiter( static_cast<unsigned char>( code - 128 ) );
    } else {
        delimiter = std::string( 1, char( code ) );
    }
    bool const ignoreCase = ( op.flags & FilterFlags::IgnoreCase ) != 0;
    std::vector<std::string> columns;
    if ( delimiter.empty() ) {
        return columns;
    }
    if ( delimiter.size() == 1 ) {
        char const a = delimiter[0];
        char const b = ignoreCase ? OtherCase( a ) : a;
        std::size_t from = 0;
        for ( std::size_t i = 0; i < base.size(); ++i ) {
            if ( base[i] == a || base[i] == b ) {
                columns.push_back( base.substr( from, i - from ) );
                from = i + 1;
            }
        }
        columns.push_back( base.substr( from ) );
        return columns;
    }
    boost::regex const& expression = CachedExpression( delimiter, ignoreCase );
    auto from = base.begin();
    for ( boost::sregex_iterator match( base.begin(), base.end(), expression ), end; match != end;
          ++match ) {
        columns.emplace_back( from, ( *match )[0].first );
        from = ( *match )[0].second;
    }
    if ( from != base.end() ) {
        columns.emplace_back( from, base.end() );
    }
    return columns;
}

bool Passes( QueryMessage::FilterOperation const& op, std::string const& text ) {
    try {
        return TestText( op, text );
    } catch ( ... ) {
        KORVEL_LOG( 0,
                    "Caught Exception while checking filter against value... does not pass: what="
                        << op.whatHash << " how=" << op.howHash << "," << op.howString << " - "
                        << WhatOfCaughtException() );
        return false;
    }
}

bool Passes( QueryMessage::FilterOperation const& op, ObservedValue const& value ) {
    if ( op.GetOperator() == Op::Hash && FilterFlags::Delimiter( op.flags ) == 0 &&
         !( op.flags & FilterFlags::Substring ) ) {
        bool const result = value.GetHash() == op.howHash;
        return ( op.flags & FilterFlags::Not ) ? !result : result;
    }
    try {
        return TestValue( op, value );
    } catch ( ... ) {
        KORVEL_LOG( 0,
                    "Caught Exception while checking filter against value... does not pass: what="
                        << op.whatHash << " how=" << op.howHash << "," << op.howString << " - "
                        << WhatOfCaughtException() );
        return false;
    }
}

bool Passes( QueryMessage::FilterGroup const& group, ObservedValue const& value ) {
    return WalkGroup( group, [&]( Op const& op ) { return Passes( op, value ); } );
}

bool Passes( QueryMessage::FilterOperation const& op,
             ObservationHistoryCollection const& histories,
             AbsoluteTime now,
             std::uint32_t maxAgeMultiplier ) {
    TimeDifference const window = op.maxAge * double( maxAgeMultiplier );
    if ( window.Seconds() < 1.0 ) {
        KORVEL_LOG( 40, "MaxAge undefined, this filter will never be passed (always stale) what="
                            << op.whatHash << " how=" << op.howHash << "," << op.howString );
        return false;
    }
    ObservationHistory const* history = FindHistory( histories, op.whatHash );
    Observation const* o = history ? MostRecentObservation( *history ) : nullptr;
    if ( o == nullptr || !Fresh( *o, now, window ) ) {
        return false;
    }
    bool const all = ( op.flags & FilterFlags::AllValues ) != 0;
    bool result = false;
    try {
        for ( ValueWithMultiplicity const& v : o->values ) {
            if ( !( v.multiplicity > 0 ) ) {
                continue;
            }
            ObservedValue const* value = FindObservedValue( *history, v.hash );
            result = value != nullptr && Passes( op, *value );
            if ( result != all ) {
                break;
            }
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception thrown getting regex matches in NodePassesFilter "
                           << WhatOfCaughtException() );
    }
    return result;
}

bool Passes( QueryMessage::FilterGroup const& group,
             ObservationHistoryCollection const& histories,
             AbsoluteTime now,
             std::uint32_t maxAgeMultiplier ) {
    return WalkGroup(
        group, [&]( Op const& op ) { return Passes( op, histories, now, maxAgeMultiplier ); } );
}

std::vector<ValueWithMultiplicity> GetPassingValues( std::uint32_t sensorHash,
                                                     QueryMessage::FilterGroup const& group,
                                                     ObservationHistoryCollection const& histories,
                                                     AbsoluteTime now,
                                                     TimeDifference maxAge ) {
    return GetPassingValues( sensorHash, group, FindHistory( histories, sensorHash ), now, maxAge );
}

std::vector<ValueWithMultiplicity> GetPassingValues( std::uint32_t sensorHash,
                                                     QueryMessage::FilterGroup const& group,
                                                     ObservationHistory const* history,
                                                     AbsoluteTime now,
                                                     TimeDifference maxAge ) {
    std::vector<ValueWithMultiplicity> result;
    if ( maxAge.Seconds() < 1.0 ) {
        KORVEL_LOG( 40, "MaxAge undefined, return no results vector what=" << sensorHash );
        return { { QueryMessage::NoResultsHash, 1.0 } };
    }
    Observation const* o = history ? MostRecentObservation( *history ) : nullptr;
    if ( o != nullptr && Fresh( *o, now, maxAge ) ) {
        result.reserve( o->values.size() );
        try {
            std::uint32_t count = 0;
            for ( ValueWithMultiplicity const& v : o->values ) {
                if ( !( v.multiplicity > 0 ) ) {
                    continue;
                }
                ObservedValue const* value = FindObservedValue( *history, v.hash );
                if ( value == nullptr || !Passes( group, *value ) ) {
                    continue;
                }
                result.push_back( v );
                std::uint64_t const sum =
                    std::uint64_t( count ) + Nearby<std::uint32_t>( v.multiplicity );
                count = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t( sum );
                if ( count >= QueryMessage::MaxPluralResultSize ) {
                    break;
                }
            }
        } catch ( ... ) {
            KORVEL_LOG( 0, "Exception thrown getting regex matches in GetNodeHowVectorFromWhat" );
        }
    }
    if ( result.empty() ) {
        result.push_back( { QueryMessage::NoResultsHash, 1.0 } );
    }
    return result;
}

bool IsObservationStale( Node const& node,
                         std::uint32_t sensorHash,
                         AbsoluteTime now,
                         TimeDifference maxAge ) {
    Observation const* o = MostRecentObservation( node.histories, sensorHash );
    return o == nullptr || o->observed.end > now || o->observed.end < now - maxAge;
}

void ScheduleFilterGroupSensors( QueryMessage::FilterGroup const& group,
                                 AbsoluteTime now,
                                 PollingSensorGroupInterface& sensors,
                                 std::uint32_t nodeAddress,
                                 Node& node,
                                 std::uint32_t maximumDelaySeconds,
                                 ValueSystem& values ) {
    if ( !sensors.GetSyncCompletedFlag() ) {
        return;
    }
    for ( Op const& op : group.ops ) {
        if ( !ComputeBuiltInSensor( sensors, op.whatHash, nodeAddress, node, now, values ) ) {
            sensors.ScheduleOnDemand( op.whatHash, maximumDelaySeconds );
        }
    }
    for ( QueryMessage::FilterGroup const& sub : group.groups ) {
        ScheduleFilterGroupSensors( sub, now, sensors, nodeAddress, node, maximumDelaySeconds,
                                    values );
    }
}
