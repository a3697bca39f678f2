// SensorNameData.h - a sensor as the answer strings, result code and archiver see it, with the
// columns of a multi-column sensor and their XML and JSON forms.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Messages/QueryMessage.h"

class JSONWriter;
class XMLWriter;

// One column of a multi-column sensor: its name, its place in the delimited answer and how its
// values are typed and compared. A plain value.
struct SubColumnData {
    using OperatorType = QueryMessage::FilterOperation::OperatorType;

    // No index: the largest 32-bit value.
    static constexpr std::uint32_t NoIndex = 4294967295u;

    std::string name;
    std::uint32_t index = NoIndex;
    OperatorType value_type = QueryMessage::FilterOperation::String;
    bool ignore_case_flag = true;
    bool hidden_flag = false;
    bool exclude_from_parse_flag = false;

    friend bool operator==( SubColumnData const&, SubColumnData const& ) = default;
};

// The content of one column, without an enclosing element or object: six child elements, or six
// members of the current JSON value, in field order. A value type without a name writes an empty
// element in XML and leaves the member null in JSON.
void XMLSave( XMLWriter& writer, SubColumnData const& column );
void JSONSave( JSONWriter& writer, SubColumnData const& column );

// A sensor (or an instance of a parameterised sensor) with the texts and flags the string caches
// and the result code need. The base of the API's sensor object, so its destructor is virtual.
// Within one record no two columns share an index; columns keep the order they were added in.
class SensorNameData {
public:
    using OperatorType = QueryMessage::FilterOperation::OperatorType;

    SensorNameData( std::uint32_t hash,
                    std::string const& name,
                    OperatorType value_type,
                    bool ignore_case_flag,
                    std::string const& delimiter,
                    std::string const& parameter_definition,
                    std::uint32_t max_strings );

    SensorNameData( SensorNameData const& ) = default;
    SensorNameData( SensorNameData&& ) = default;
    SensorNameData& operator=( SensorNameData const& ) = default;
    SensorNameData& operator=( SensorNameData&& ) = default;
    virtual ~SensorNameData() = default;

    // Replaces the name and its lower-case form; the display name stays.
    void SetName( std::string const& newName );

    // Replaces, in place, the column with the same index, or appends the column.
    void AddSubColumn( SubColumnData const& column );
    void AddSubColumn( std::string const& columnName,
                       std::uint32_t columnIndex,
                       OperatorType columnValueType,
                       bool columnIgnoreCase,
                       bool columnHidden,
                       bool columnExcludeFromParse );

    // Removes every column with the index; the others keep their order.
    void DeleteSubColumn( std::uint32_t columnIndex );

    // Every field but lower_case_name and max_strings, columns pairwise in list order.
    friend bool operator==( SensorNameData const& a, SensorNameData const& b );

    friend bool operator!=( SensorNameData const& a, SensorNameData const& b ) { return !( a == b ); }

    std::string name;
    // name with A to Z lower-cased (byte by byte, as tolower does in the POSIX locale).
    std::string lower_case_name;
    std::string display_name;
    std::string query;
    std::string delimiter;
    std::string parameter_definition;
    // The sensor's cap on distinct answer strings; 0 when none is given.
    std::uint32_t max_strings = 0;
    // The hash of name, by which answers name their sensor (the what hash).
    std::uint32_t hash = 0;
    OperatorType value_type = QueryMessage::FilterOperation::String;
    bool ignore_case_flag = false;
    std::vector<SubColumnData> subcolumns;
};

// The name of a value type as the API writes it ("String", "Numeric", ...); null for a type
// without a name.
char const* ValueTypeName( QueryMessage::FilterOperation::OperatorType type );
