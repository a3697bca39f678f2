// QueryMessage.h - a question as it travels to and among agents: filters, selects and merged
// answers, with its binary form and its signature.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Range.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/InlineVector.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

class AuthenticationCreator;
struct CompiledRegex;

namespace QueryMessage314 {
class Request;
class Response;
}  // namespace QueryMessage314

class QueryMessage {
public:
    static constexpr std::uint32_t MaxSelectWhatHashes = 255;
    static constexpr std::uint32_t MaxSelectResults = 32000;
    static constexpr std::uint32_t MaxPluralResultSize = 32000;
    static constexpr std::uint32_t MaxHowStringSize = 32000;
    static constexpr std::uint32_t MaxGroupsPerGroup = 255;
    static constexpr std::uint32_t MaxOpsPerGroup = 255;
    // How deep filter groups may nest on reading: the wire form does not bound it, and a
    // recursive reader must not let a peer exhaust its stack.
    static constexpr std::uint32_t MaxGroupDepth = 255;
    static constexpr std::uint32_t NoResultsHash = 0;
    static constexpr std::uint32_t TooManyResultsHash = 1;
    static constexpr std::uint32_t StaleSensorHash = 2;
    static constexpr std::uint32_t ActionStatusVerifiedHash = 3;
    static constexpr std::uint32_t ReservedSensorHash_URLWhiteListRequest = 1;
    static constexpr std::uint32_t NoResultsStringHash = 0x562864DA;
    static constexpr std::uint32_t ExtensionQuestionID = 0xFFFFFFFE;

    // 2010-01-01T00:00:00Z: filter and row times travel as whole seconds since then.
    static AbsoluteTime Epoch();

    // One test of a sensor's values. The compiled expression is a cache, not part of the value.
    class FilterOperation {
    public:
        enum OperatorType : unsigned {
            Hash = 0,
            String = 1,
            Version = 2,
            NumericDecimal = 3,
            DAZDate = 4,
            IPAddress = 5,
            WMIDate = 6,
            TimeDiff = 7,
            DataSize = 8,
            NumericInteger = 9,
            VariousDate = 10,
            RegexMatch = 11,
        };

        FilterOperation() = default;
        FilterOperation( std::uint32_t whatHash,
                         std::uint32_t howHash,
                         std::string howString,
                         std::uint32_t flags,
                         AbsoluteTime startTime,
                         AbsoluteTime endTime,
                         TimeDifference maxAge );

        std::uint32_t whatHash = 0;
        std::uint32_t howHash = 0;
        std::string howString;
        std::uint32_t flags = 0;
        AbsoluteTime startTime;
        AbsoluteTime endTime;
        TimeDifference maxAge;

        // Bits 0 to 7 when below 12, else String.
        unsigned GetOperator() const;
        // Bits 20 to 23, at most 4.
        unsigned GetAggregation() const;
        // Compiled from howString on first use (case-insensitive with bit 28); an invalid
        // expression throws and is tried again next time. Not for two threads at once.
        CompiledRegex const& GetRegex() const;

        friend bool operator==( FilterOperation const& a, FilterOperation const& b );

    private:
        mutable std::shared_ptr<CompiledRegex const> m_regex;
    };

    // The texts of the operator types, "0" to "11".
    static char const* OperatorTypeAsString( unsigned type );

    // A node of a filter tree. extraFlag stays in memory only.
    class FilterGroup {
    public:
        FilterGroup() = default;
        FilterGroup( std::vector<FilterOperation> ops,
                     std::vector<FilterGroup> groups,
                     bool andFlag,
                     bool notFlag,
                     bool extraFlag );

        std::vector<FilterOperation> ops;
        std::vector<FilterGroup> groups;
        bool andFlag = true;
        bool notFlag = false;
        bool extraFlag = false;

        std::vector<FilterOperation> const& GetFilterOps() const { return ops; }

        std::vector<FilterGroup> const& GetFilterGroups() const { return groups; }

        friend bool operator==( FilterGroup const&, FilterGroup const& ) = default;
    };

    // One result row; column i is plural when bit 7 - i % 8 of flag byte i / 8 is set. The flags
    // of up to 64 columns and up to 8 singular values are kept in the row itself: reading a
    // question of such rows allocates nothing per row.
    class SelectResult {
    public:
        // Not defaulted: a defaulted constructor makes value-initialisation (as in resize) zero
        // the whole row, in-place room included, before constructing it.
        SelectResult() {}

        InlineVector<std::uint8_t, 8> pluralFlags;
        InlineVector<std::uint32_t, 8> singularResults;
        std::vector<std::vector<std::uint32_t>> pluralResults;
        std::vector<AbsoluteTime> evaluationTimes;
        // Empty, or one time per column when the server assembled the row column by column
        // from several questions' answers; never on the wire.
        std::vector<AbsoluteTime> perColumnAnswerTimes;
        std::uint32_t computerID = 0;
        AbsoluteTime answerTime;

        friend bool operator==( SelectResult const&, SelectResult const& ) = default;
    };

    // Every number 0, both filter groups empty with andFlag set, size limit 64,000, suppress-stale
    // and check-diffs 10 s, minimum report time 5 s.
    QueryMessage();
    // Clears bit 0 of initialTTL, checks the invariants (failed checks), and with resetTTL sets
    // ttl to initialTTL + 1. Takes its groups and vectors by value: callers with temporaries move
    // them in.
    QueryMessage( std::uint32_t ttl,
                  std::uint32_t initialTTL,
                  std::uint32_t questionID,
                  std::uint32_t reportID,
                  std::uint32_t serial,
                  AbsoluteTime expiration,
                  FilterGroup filterGroup,
                  FilterGroup managementRightsGroup,
                  bool includeEvaluationTimes,
                  std::uint32_t hopsPerReport,
                  std::uint32_t minHopsPerReport,
                  std::uint32_t maxUniqueValues,
                  std::uint32_t tested,
                  std::uint32_t passed,
                  std::uint32_t mrTested,
                  std::uint32_t mrPassed,
                  std::uint32_t sizeLimit,
                  TimeDifference suppressStaleTime,
                  TimeDifference checkDiffsTime,
                  TimeDifference minReportTime,
                  std::vector<SelectResult> selectResults,
                  std::vector<std::uint32_t> selectWhatHashes,
                  std::vector<FilterGroup> selectFilterGroups,
                  std::vector<TimeDifference> selectMaxAges,
                  bool skipLockFlag,
                  bool resetTTL );

    QueryMessage( QueryMessage const& ) = default;
    QueryMessage& operator=( QueryMessage const& ) = default;
    QueryMessage& operator=( QueryMessage&& ) = default;

    // The fields agents change as the question travels.
    std::uint32_t ttl = 0;
    std::uint32_t reportID = 0;
    std::uint32_t serial = 0;
    std::uint32_t tested = 0;
    std::uint32_t passed = 0;
    std::uint32_t mrTested = 0;
    std::uint32_t mrPassed = 0;

    std::uint32_t InitialTTL() const { return m_initialTTL; }

    std::uint32_t QuestionID() const { return m_questionID; }

    AbsoluteTime Expiration() const { return m_expiration; }

    FilterGroup const& GetFilterGroup() const { return m_filterGroup; }

    FilterGroup const& GetManagementRightsGroup() const { return m_managementRightsGroup; }

    bool IncludeEvaluationTimes() const { return m_includeEvaluationTimes; }

    std::uint32_t HopsPerReport() const { return m_hopsPerReport; }

    std::uint32_t MinHopsPerReport() const { return m_minHopsPerReport; }

    std::uint32_t MaxUniqueValues() const { return m_maxUniqueValues; }

    std::uint32_t SizeLimit() const { return m_sizeLimit; }

    TimeDifference SuppressStaleTime() const { return m_suppressStaleTime; }

    TimeDifference CheckDiffsTime() const { return m_checkDiffsTime; }

    TimeDifference MinReportTime() const { return m_minReportTime; }

    std::vector<std::uint32_t> const& SelectWhatHashes() const { return m_selectWhatHashes; }

    std::vector<SelectResult> const& SelectResults() const { return m_selectResults; }

    // The rows as agents merge answers into them.
    std::vector<SelectResult>& MutableSelectResults() { return m_selectResults; }

    std::vector<FilterGroup> const& SelectFilterGroups() const { return m_selectFilterGroups; }

    std::vector<TimeDifference> const& SelectMaxAges() const { return m_selectMaxAges; }

    bool SkipLockFlag() const { return m_skipLockFlag; }

    bool Empty() const;
    bool HasFilters() const;
    std::size_t ResultCount() const;
    QueryMessage& ClearResults();
    void ClearFilters();
    // Two select columns, the first what hash 0: rows carry a count and a value hash only.
    bool IsCountingQuestion() const;
    static bool IsDeletedResult( SelectResult const& row, std::size_t columnCount );

    // The octets the signature covers: everything agents do not change as the question travels.
    void WriteSignatureData( SplitRange<std::uint8_t*>& out ) const;
    // Signs the signature data and appends the signature group to the management rights group.
    void AddQuestionSignature( AuthenticationCreator& creator );
    // Appends the signature group holding this token (what AddQuestionSignature adds).
    void AddSignatureGroup( Range<std::uint8_t const*> token );
    // The token of the question's signature group; empty when it has none.
    std::vector<std::uint8_t> GetSignatureToken() const;

    // The size the question takes by the count of the shrinking rules.
    std::uint32_t SizeOfMessage() const;
    // Cuts the longest plural lists in one pass; false when nothing can be cut.
    bool MakeSmaller( unsigned excess );

    void SetExtensionRequest( QueryMessage314::Request const& request );
    QueryMessage314::Request GetExtensionRequest() const;
    void SetExtensionResponse( QueryMessage314::Response const& response );
    void GetExtensionResponse( QueryMessage314::Response& response ) const;
    bool HasExtensionResponse() const;
    static void EncodeToHashes( std::vector<unsigned char> const& bytes,
                                std::vector<unsigned int>& words );
    static void DecodeFromHashes( std::vector<unsigned int> const& words,
                                  std::vector<unsigned char>& bytes );

    friend bool operator==( QueryMessage const&, QueryMessage const& ) = default;

private:
    friend struct FieldOperator<HypothesisProtocol_1, QueryMessage>;

    std::uint32_t m_initialTTL = 0;
    std::uint32_t m_questionID = 0;
    AbsoluteTime m_expiration;
    FilterGroup m_filterGroup;
    FilterGroup m_managementRightsGroup;
    bool m_includeEvaluationTimes = false;
    std::uint32_t m_hopsPerReport = 0;
    std::uint32_t m_minHopsPerReport = 0;
    std::uint32_t m_maxUniqueValues = 0;
    std::uint32_t m_sizeLimit = 64000;
    TimeDifference m_suppressStaleTime = TimeDifference( 10 );
    TimeDifference m_checkDiffsTime = TimeDifference( 10 );
    TimeDifference m_minReportTime = TimeDifference( 5 );
    std::vector<SelectResult> m_selectResults;
    std::vector<std::uint32_t> m_selectWhatHashes;
    std::vector<FilterGroup> m_selectFilterGroups;
    std::vector<TimeDifference> m_selectMaxAges;
    bool m_skipLockFlag = false;
};

// A group is a signature group when it has the shape the signer gives it: one operation on what
// hash 0xD3F7A0F5 with how hash 0, flags 0x24400000, a maximum age of at least 100 years and a
// how string beginning "<sig>", in a group with andFlag set and no subgroups.
bool IsSigGroup( QueryMessage::FilterGroup const& group );
// The index of the question's signature group among the subgroups of the management rights
// group: it must be the only signature-shaped subgroup there, and its notFlag must equal the
// parent's andFlag (which keeps it neutral in evaluation). -1 when there is none.
int FindSignatureGroup( QueryMessage::FilterGroup const& managementRightsGroup );

// The pieces of the binary form; each advances the range it is given.
void WriteHowString( SplitRange<std::uint8_t*>& out, std::string const& s );
void ReadHowString( SplitRange<std::uint8_t const*>& in, std::string& s );
void WriteFilterOperation( SplitRange<std::uint8_t*>& out,
                           QueryMessage::FilterOperation const& op );
void ReadFilterOperation( SplitRange<std::uint8_t const*>& in, QueryMessage::FilterOperation& op );
// With skipSignatureGroups, the signature group (FindSignatureGroup) is neither counted nor
// written.
void WriteFilterGroup( SplitRange<std::uint8_t*>& out,
                       QueryMessage::FilterGroup const& filterGroup,
                       bool skipSignatureGroups );
void ReadFilterGroup( SplitRange<std::uint8_t const*>& in,
                      QueryMessage::FilterGroup& group,
                      unsigned depth = 0 );
void WriteSelectData( SplitRange<std::uint8_t*>& out,
                      std::vector<QueryMessage::SelectResult> const& resultVector,
                      std::vector<std::uint32_t> const& whatHashVector,
                      std::vector<QueryMessage::FilterGroup> const& groupVector,
                      std::vector<TimeDifference> const& maxAgeVector,
                      bool includeEvaluationTimes );
void ReadSelectData( SplitRange<std::uint8_t const*>& in,
                     std::vector<QueryMessage::SelectResult>& resultVector,
                     std::vector<std::uint32_t>& whatHashVector,
                     std::vector<QueryMessage::FilterGroup>& groupVector,
                     std::vector<TimeDifference>& maxAgeVector,
                     bool includeEvaluationTimes );

template <>
struct FieldOperator<HypothesisProtocol_1, QueryMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            QueryMessage const& message );
    // The target is unchanged when anything fails.
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 QueryMessage& message );
};
