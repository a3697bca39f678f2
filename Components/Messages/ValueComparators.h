// ValueComparators.h - the less-than functions of answer value types and their unit parsers.

#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "Foundation/Exceptions.h"
#include "Foundation/QuantityText.h"
#include "Foundation/Range.h"

// Each is a strict order on two texts: true when a sorts before b. None keeps state.
bool BoostLexCompare( std::string const& a, std::string const& b );
bool BoostILexCompare( std::string const& a, std::string const& b );
bool VersionLess( std::string const& a, std::string const& b );
bool NumericLess( std::string const& a, std::string const& b );
bool NumericIntegerLess( std::string const& a, std::string const& b );
bool DAZDateLess( std::string const& a, std::string const& b );
bool IPAddressLess( std::string const& a, std::string const& b );
bool WMIDateLess( std::string const& a, std::string const& b );
bool VariousDateLess( std::string const& a, std::string const& b );
bool TimeDiffLess( std::string const& a, std::string const& b );
bool DataSizeLess( std::string const& a, std::string const& b );
// Not in the table: it throws for a text that is no time representation.
bool AbsoluteTimeLess( std::string const& a, std::string const& b );

using FilterOperationLessFunction = std::function<bool( std::string const&, std::string const& )>;

constexpr std::size_t kFilterOperationTypeCount = 12;

// Indexed by the value type's number; filled during static initialisation, read-only afterwards.
extern FilterOperationLessFunction const FilterOperationLessFunctions[kFilterOperationTypeCount];

// The value type numbers as text.
extern std::string const OperatorTypeHashAsString;
extern std::string const OperatorTypeStringAsString;
extern std::string const OperatorTypeVersionAsString;
extern std::string const OperatorTypeNumericDecimalAsString;
extern std::string const OperatorTypeDAZDateAsString;
extern std::string const OperatorTypeIPAddressAsString;
extern std::string const OperatorTypeWMIDateAsString;
extern std::string const OperatorTypeTimeDiffAsString;
extern std::string const OperatorTypeDataSizeAsString;
extern std::string const OperatorTypeNumericIntegerAsString;
extern std::string const OperatorTypeVariousDateAsString;
extern std::string const OperatorTypeRegexMatchAsString;

// Copies octets until either range ends; returns both split after the last octet copied.
std::pair<SplitRange<unsigned char const*>, SplitRange<unsigned char*>> copy(
    Range<unsigned char const*> source, Range<unsigned char*> destination );
