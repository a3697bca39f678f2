// SensorPublicationSupport.h - sensor publications built for the tests of the replies: test
// definitions and the two chains of signed blocks a completed sensor load leaves.

#pragma once

#include <string>
#include <vector>

#include "Client/Sensors/SensorEvaluationData.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Registration/SensorBlockMessages.h"

// A sensor named after its name hash, with a period of 60 s; a temporary one has a source.
inline SensorEvaluationData TestSensorDefinition( unsigned nameHash, unsigned content, bool temp ) {
    SensorEvaluationData definition( "sensor" + std::to_string( nameHash ), "query", false, false,
                                     false, false, TimeDifference( 60 ), 0, 0, 0.0, content,
                                     nameHash );
    definition.source_what_hash = temp ? 1 : 0;
    return definition;
}

// Both chains of the publication's definitions, each block signed with sign(signed part) as the
// sensor loader signs it: every sensor chained to its neighbours, and the regular sensors alone.
template <typename Sign>
void ChainSensorBlocks( SQLNetConfig::SensorPublicationForTesting& p, Sign const& sign ) {
    for ( bool const noTemp : { false, true } ) {
        std::vector<unsigned> chain;
        for ( auto const& [name, definition] : p.definitions ) {
            if ( !( noTemp && definition.source_what_hash != 0 ) ) {
                chain.push_back( name );
            }
        }
        for ( std::size_t i = 0; i < chain.size(); ++i ) {
            unsigned const previous = i == 0 ? 0 : chain[i - 1];
            unsigned const next = i + 1 == chain.size() ? 0xFFFFFFFFu : chain[i + 1];
            SensorEvaluationData const& definition = p.definitions.at( chain[i] );
            ( noTemp ? p.blocksNoTemp : p.blocks )[chain[i]] = {
                SensorHashTriple{ definition.content_hash, previous, next },
                sign( SensorBlockContent( definition, previous, next ) ) };
        }
    }
}
