// ValueConverters.h - answer texts to doubles that sort as the values they denote.

#pragma once

#include <functional>
#include <string>

#include "Foundation/QuantityText.h"
#include "Messages/ValueComparators.h"

// Each converts an answer text of its value type; a text not of the type gives negative infinity,
// so malformed values sort first. Only the string converter reads ignoreCase. None throws, except
// AbsoluteTimeToDouble, which no value type selects.
double StringToDouble( std::string const& text, bool ignoreCase );
// Four components of 14 bits and a final octet for a letter after the fourth. A component wider
// than its field is refused rather than spilled into its neighbour.
double VersionToDouble( std::string const& text, bool ignoreCase );
double NumericToDouble( std::string const& text, bool ignoreCase );
double NumericIntegerToDouble( std::string const& text, bool ignoreCase );
double DAZDateToDouble( std::string const& text, bool ignoreCase );
double VariousDateToDouble( std::string const& text, bool ignoreCase );
double WMIDateToDouble( std::string const& text, bool ignoreCase );
// Four octets; a number above 255 is refused wherever it stands.
double IPAddressToDouble( std::string const& text, bool ignoreCase );
// TimeDiffToDouble and DataSizeToDouble come from Foundation/QuantityText.h.
double AbsoluteTimeToDouble( std::string const& text, bool ignoreCase );

using FilterOperationToDoubleFunction = std::function<double( std::string const&, bool )>;

// Indexed by the value type's number; filled during static initialisation, read-only afterwards.
extern FilterOperationToDoubleFunction const
    FilterOperationToDoubleFunctions[kFilterOperationTypeCount];
// 0 for a textual sort key, 1 for a numeric one.
extern unsigned const FilterOperationToSortKeyType[kFilterOperationTypeCount];
