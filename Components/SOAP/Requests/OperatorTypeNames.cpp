// OperatorTypeNames.cpp - the tables of operator type and aggregation names.

#include "SOAP/Requests/OperatorTypeNames.h"

#include <json/value.h>

#include "Foundation/StringHelpers.h"
#include "XML/JSONWriter.h"
#include "XML/XMLWriter.h"

namespace {

// Indexed by the member's number; nullptr where a member has no name.
constexpr char const* kOperatorTypeNames[] = {
    "Hash",    "String",   "Version",  "Numeric",        "DAZDate", "IPAddress",
    "WMIDate", "TimeDiff", "DataSize", "NumericInteger", nullptr,   "RegexMatch",
};

constexpr char const* kAggregationNames[] = { "Sum", "Average", "Minimum", "Maximum", "Count" };

// Reading starts at Average: the reader does not accept "Sum".
constexpr unsigned kFirstReadAggregation = 1;

template <std::size_t N>
unsigned ReadName( std::string const& name,
                   char const* const ( &names )[N],
                   unsigned first,
                   unsigned unknown ) {
    for ( unsigned i = first; i < N; ++i ) {
        if ( names[i] != nullptr && EqualIgnoringCase( name, names[i] ) ) {
            return i;
        }
    }
    return unknown;
}

template <std::size_t N>
char const* NameOf( unsigned value, char const* const ( &names )[N] ) {
    return value < N ? names[value] : nullptr;
}

void WriteXMLName( XMLWriter& writer, char const* name ) {
    if ( name != nullptr ) {
        writer.ReadText( name );
    }
}

void WriteJSONName( JSONWriter& writer, char const* name ) {
    if ( name != nullptr ) {
        writer.SetValue( Json::Value( name ) );
    }
}

}  // namespace

OperatorType GetOperatorTypeEnum( std::string const& name ) {
    return static_cast<OperatorType>(
        ReadName( name, kOperatorTypeNames, 0, kUnknownOperatorType ) );
}

AggregationType GetAggregationTypeEnum( std::string const& name ) {
    return static_cast<AggregationType>(
        ReadName( name, kAggregationNames, kFirstReadAggregation, kUnknownAggregationType ) );
}

bool GetObjectFromString( std::string const& name, OperatorType& value ) {
    value = GetOperatorTypeEnum( name );
    return true;
}

bool GetObjectFromString( std::string const& name, AggregationType& value ) {
    value = GetAggregationTypeEnum( name );
    return true;
}

void XMLSaveEnum( XMLWriter& writer, OperatorType value ) {
    WriteXMLName( writer, NameOf( value, kOperatorTypeNames ) );
}

void JSONSaveEnum( JSONWriter& writer, OperatorType value ) {
    WriteJSONName( writer, NameOf( value, kOperatorTypeNames ) );
}

void XMLSaveEnum( XMLWriter& writer, AggregationType value ) {
    WriteXMLName( writer, NameOf( value, kAggregationNames ) );
}

void JSONSaveEnum( JSONWriter& writer, AggregationType value ) {
    WriteJSONName( writer, NameOf( value, kAggregationNames ) );
}

OperatorType GetSensorResultType( std::uint32_t stored ) {
    std::uint32_t const low = stored & 0xFFu;
    return low <= QueryMessage::FilterOperation::RegexMatch ? static_cast<OperatorType>( low )
                                                            : QueryMessage::FilterOperation::String;
}

AggregationType GetSensorAggregationType( std::uint32_t stored ) {
    std::uint32_t const low = stored & 0xFFu;
    return low <= AggregationCount ? static_cast<AggregationType>( low ) : AggregationCount;
}
