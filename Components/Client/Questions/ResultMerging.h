// ResultMerging.h - the arithmetic of a question's results: counts, value-count maps of counting
// questions, rows and deletion rows.

#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Messages/QueryMessage.h"
#include "Runtime/AbsoluteTime.h"

// Value hash to count, ascending by value.
using ValueCountMap = std::map<std::uint32_t, std::int32_t>;

// Rows with exactly two singular results [count, value] into the map; a later row overwrites.
void ConvertResultVectorToMap( std::vector<QueryMessage::SelectResult> const& rows,
                               ValueCountMap& map );
// One counting row per entry whose count is not 0, ascending by value.
void ConvertResultMapToVector( std::vector<QueryMessage::SelectResult>& rows,
                               ValueCountMap const& map );
QueryMessage::SelectResult MakeCountingRow( std::int32_t count, std::uint32_t value );

// Adds to the value's count; a new value beyond the maximum goes to TooManyResultsHash and sets
// overflow.
void UpdateResultMap( ValueCountMap& map,
                      std::uint32_t value,
                      std::int32_t count,
                      std::uint32_t maximumUniqueValues,
                      bool& overflow );

// The row that withdraws a row the computer contributed earlier.
QueryMessage::SelectResult MakeDeletionRow( std::uint32_t computerID,
                                            AbsoluteTime time,
                                            std::size_t columnCount );

// False, changing nothing, when the selects differ.
bool AddResults( QueryMessage& question, QueryMessage const& answer, bool& overflow );
bool SubtractAndAddResults( AbsoluteTime time,
                            QueryMessage& question,
                            QueryMessage const& lastAnswer,
                            QueryMessage const& answer,
                            bool& overflow );

// Selects, counts and row contents; computer IDs and times are not compared.
bool AnswersDiffer( QueryMessage const& lastAnswer, QueryMessage const& answer );
