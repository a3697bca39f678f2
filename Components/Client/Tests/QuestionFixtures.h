// QuestionFixtures.h - filter operations, groups and observed nodes for question tests.

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Client/Questions/HashedString.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/Observations.h"
#include "Messages/QueryMessage.h"

inline AbsoluteTime At( double seconds ) {
    return AbsoluteTime( seconds );
}

inline QueryMessage::FilterOperation MakeOp( std::uint32_t what,
                                             std::uint32_t how,
                                             std::string text,
                                             std::uint32_t flags,
                                             double maxAge = 3600 ) {
    return QueryMessage::FilterOperation( what, how, std::move( text ), flags, AbsoluteTime(),
                                          AbsoluteTime(), TimeDifference( maxAge ) );
}

inline QueryMessage::FilterGroup MakeGroup( std::vector<QueryMessage::FilterOperation> ops,
                                            std::vector<QueryMessage::FilterGroup> groups = {},
                                            bool andFlag = true,
                                            bool notFlag = false ) {
    return QueryMessage::FilterGroup( std::move( ops ), std::move( groups ), andFlag, notFlag,
                                      false );
}

inline ObservedValue Value( std::string const& text ) {
    return ObservedValue{ HashedString( HashedString::Hash( text ), text ), {} };
}

// Files one observation of the sensor ending at `time` with the values and multiplicities.
inline void Observe( Node& node,
                     std::uint32_t sensor,
                     double time,
                     std::vector<std::pair<std::string, double>> const& values ) {
    ObservationReport report( node.address, HashedString( sensor, "sensor" ), {}, false );
    report.longevity.age = { TimeDifference( 1e6 ), TimeDifference( 2e6 ) };
    report.longevity.valueCount = { 100000, 100000 };
    Observation o{ { At( time ), At( time ) }, { At( time - 10 ), At( time + 10 ) }, {} };
    for ( auto const& [text, multiplicity] : values ) {
        o.values.push_back( { HashedString::Hash( text ), multiplicity } );
        report.strings.insert( Value( text ) );
    }
    report.observations.push_back( std::move( o ) );
    node.histories.InsertBySwapping( report );
}
