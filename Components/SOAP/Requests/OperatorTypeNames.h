// OperatorTypeNames.h - the API's names of the peer protocol's operator types and aggregations:
// read without regard to case, written to XML and JSON, and stored numbers narrowed to members.

#pragma once

#include <cstdint>
#include <string>

#include "Messages/QueryMessage.h"

class JSONWriter;
class XMLWriter;

using OperatorType = QueryMessage::FilterOperation::OperatorType;

// How a select or filter aggregates, as the peer protocol numbers it (FilterOperation's
// GetAggregation).
enum AggregationType : unsigned {
    AggregationSum = 0,
    AggregationAverage = 1,
    AggregationMinimum = 2,
    AggregationMaximum = 3,
    AggregationCount = 4,
};

// What reading an unknown name gives: 12 is no operator type, 5 no aggregation.
constexpr OperatorType kUnknownOperatorType = static_cast<OperatorType>( 12 );
constexpr AggregationType kUnknownAggregationType = static_cast<AggregationType>( 5 );

// The member of that name ignoring ASCII case, kUnknownOperatorType for any other name. Type 10
// has no name and is never read.
OperatorType GetOperatorTypeEnum( std::string const& name );
// "Average", "Minimum", "Maximum" or "Count" ignoring case; kUnknownAggregationType for any other
// name, "Sum" included.
AggregationType GetAggregationTypeEnum( std::string const& name );

// Store the reading of the name; always true.
bool GetObjectFromString( std::string const& name, OperatorType& value );
bool GetObjectFromString( std::string const& name, AggregationType& value );

// The name as the open element's text, or as the JSON writer's current value; a value without a
// name writes nothing.
void XMLSaveEnum( XMLWriter& writer, OperatorType value );
void JSONSaveEnum( JSONWriter& writer, OperatorType value );
void XMLSaveEnum( XMLWriter& writer, AggregationType value );
void JSONSaveEnum( JSONWriter& writer, AggregationType value );

template <typename Writer>
void SerializeOperatorEnum( Writer& writer, OperatorType value );

template <>
inline void SerializeOperatorEnum<XMLWriter>( XMLWriter& writer, OperatorType value ) {
    XMLSaveEnum( writer, value );
}

template <>
inline void SerializeOperatorEnum<JSONWriter>( JSONWriter& writer, OperatorType value ) {
    JSONSaveEnum( writer, value );
}

// A value type stored in the database: its low 8 bits, String when above 11.
OperatorType GetSensorResultType( std::uint32_t stored );
// An aggregation stored in the database: its low 8 bits, Count when above 4.
AggregationType GetSensorAggregationType( std::uint32_t stored );
