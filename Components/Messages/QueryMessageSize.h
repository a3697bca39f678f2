// QueryMessageSize.h - question sizes by count, shrinking of answers, text forms and the plain
// record of a result row.

#pragma once

#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

#include "Messages/QueryMessage.h"

class InStream;
class OutStream;

std::uint32_t SizeOfHowString( std::string const& s );
std::uint32_t SizeOfFilterOp( QueryMessage::FilterOperation const& op );
std::uint32_t SizeOfFilterGroup( QueryMessage::FilterGroup const& group );
std::uint32_t SizeOfSelectData( std::vector<QueryMessage::SelectResult> const& rows,
                                std::vector<std::uint32_t> const& selectWhatHashes,
                                std::vector<QueryMessage::FilterGroup> const& selectFilterGroups,
                                bool includeEvaluationTimes );

// Over every plural list of every row: how many lists, the longest, the mean length and the mean
// absolute deviation from it; all 0 without lists.
void GetPluralLengthStats( std::vector<QueryMessage::SelectResult> const& rows,
                           unsigned& count,
                           unsigned& longest,
                           double& mean,
                           double& meanDeviation );
// Cuts every plural list to its first limit values.
void ChopPluralResults( std::vector<QueryMessage::SelectResult>& rows, unsigned limit );

// The question's text form in action state files: numbers one a line, then the two filter
// groups and the select form as counted blocks of their binary forms.
void WriteToStream( std::ostream& stream, QueryMessage const& message );
// Leaves the target unchanged and the stream's white-space skipping as it was when anything
// fails; a malformed stream throws std::ios_base::failure.
void ReadFromStream( std::istream& stream, QueryMessage& message );

// The row's text form in versioned text streams.
OutStream& operator<<( OutStream& out, QueryMessage::SelectResult const& row );
InStream& operator>>( InStream& in, QueryMessage::SelectResult& row );

class MissingQueryMessageExtensionRequest : public BasicException {};

class InvalidQueryMessageExtensionRequest : public BasicException {};

class MissingQueryMessageExtensionResponse : public BasicException {};

class InvalidQueryMessageExtensionResponse : public BasicException {};

class FailedToSerializeQueryMessageExtensionResponse : public BasicException {};

// One result row for callers that use plain records. The record and its three arrays belong to
// it; the other pointers point into the row it was made from.
struct _PlainCSelectResult {
    std::uint32_t pluralFlagCount;
    std::uint8_t const* pluralFlags;
    std::uint32_t singularCount;
    std::uint32_t const* singularResults;
    std::uint32_t pluralCount;
    std::uint32_t* pluralSizes;
    std::uint32_t const** pluralResults;
    std::uint32_t evaluationTimeCount;
    std::time_t* evaluationTimes;
    std::uint32_t computerID;
    std::time_t answerTime;
};

_PlainCSelectResult* MakePlainCSelectResult( QueryMessage::SelectResult const& row );
void DestroyPlainCSelectResult( _PlainCSelectResult* record );
