// QuestionData.h - a question, its filter and select specs and the filter groups it
// targets, as the question loader reads them from the database.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

// The part of a filter or select spec that says how a value is compared. A NULL number
// or flag of the row reads as 0 or false.
struct SpecComparison {
    // The row's not_flag was NULL: the group's not bits give the not flag instead.
    bool notFlagIsNull = false;
    bool notFlag = false;
    bool greaterFlag = false;
    bool equalFlag = false;
    bool ignoreCaseFlag = false;
    bool substringFlag = false;
    bool allValuesFlag = false;
    bool allTimesFlag = false;
    bool utf8Flag = false;
    std::uint8_t delimiter = 0;
    std::uint8_t delimiterIndex = 0;
    std::uint8_t resultType = 0;
    std::uint8_t aggregation = 0;
    std::uint32_t substringStart = 0;
    std::uint32_t substringLength = 0;
    AbsoluteTime startTime{ 0 };
    AbsoluteTime endTime{ 0 };

    friend bool operator==( SpecComparison const&, SpecComparison const& ) = default;
};

// One filter condition: the sensor tested (what hash) and the value it is compared against.
struct FilterSpec : SpecComparison {
    std::uint32_t id = 0;
    std::uint32_t whatHash = 0;
    std::uint32_t howHash = 0;
    std::string expression;
    // Below 1 second: the sensor's own maximum age applies.
    TimeDifference maxAge{ 0 };

    friend bool operator==( FilterSpec const&, FilterSpec const& ) = default;
};

// One select of a question, with an optional filter text on its values; it has no how hash.
struct SelectSpec : SpecComparison {
    std::uint32_t id = 0;
    std::uint32_t whatHash = 0;
    std::string filter;
    TimeDifference maxAge{ 0 };

    friend bool operator==( SelectSpec const&, SelectSpec const& ) = default;
};

// One filter group: a question's own group (id 0) or a computer group of the database.
struct FilterGroupData {
    std::uint32_t groupID = 0;
    std::uint32_t booleanBits = 0;
    // Bit i: the not flag of the i-th filter spec whose own not flag is NULL.
    std::uint32_t notBits = 0;
    bool andFlag = false;
    bool notFlag = false;
    std::vector<FilterSpec> filterSpecs;
    // In loading order; 0 stands for no group.
    std::vector<std::uint32_t> subgroupIDs;

    friend bool operator==( FilterGroupData const&, FilterGroupData const& ) = default;
};

using FilterGroupMap = std::map<std::uint32_t, FilterGroupData>;

struct QuestionData {
    std::uint32_t id = 0;
    // 0 when the question belongs to no saved question.
    std::uint32_t savedQuestionID = 0;
    AbsoluteTime expiration{ 0 };
    std::uint32_t groupID = 0;
    std::uint32_t mrGroupID = 0;
    FilterGroupData filterGroup;
    std::vector<SelectSpec> selectSpecs;
    // The what hashes of the select specs, in select order (what the result caches compare).
    std::vector<std::uint32_t> selectWhatHashes;
    bool skipLockFlag = false;
};
