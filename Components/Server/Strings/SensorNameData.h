// SensorNameData.h - the name record of one sensor as the answer string store loads it.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Messages/QueryMessage.h"

// One sensor (or temporary sensor) with the texts and flags the string store and its readers
// need: its name and lower-case name, its name hash (the what hash), how its answers are typed,
// split and capped, and its columns in the order they were added. A plain value.
class SensorNameData {
public:
    using OperatorType = QueryMessage::FilterOperation::OperatorType;

    struct SubColumn {
        std::string name;
        unsigned index = 0;
        OperatorType resultType = QueryMessage::FilterOperation::String;
        bool ignoreCase = false;
        bool hidden = false;
        bool flag = false;

        friend bool operator==( SubColumn const&, SubColumn const& ) = default;
    };

    SensorNameData() = default;
    SensorNameData( unsigned nameHash,
                    std::string const& name,
                    OperatorType resultType,
                    bool ignoreCase,
                    std::string const& delimiter,
                    std::string parameters,
                    unsigned maxStrings );

    void AddSubColumn( std::string const& name,
                       unsigned index,
                       OperatorType resultType,
                       bool ignoreCase,
                       bool hidden,
                       bool flag );

    std::string const& GetName() const { return name; }

    unsigned GetNameHash() const { return name_hash; }

    bool GetIgnoreCaseFlag() const { return ignore_case_flag; }

    std::string name;
    std::string lower_name;
    // The name, except for temporary sensors, whose display name the refresh sets.
    std::string display_name;
    std::string delimiter;
    std::string parameters;
    unsigned name_hash = 0;
    OperatorType result_type = QueryMessage::FilterOperation::String;
    bool ignore_case_flag = false;
    unsigned max_strings = 0;
    std::vector<SubColumn> sub_columns;

    friend bool operator==( SensorNameData const&, SensorNameData const& ) = default;
};
