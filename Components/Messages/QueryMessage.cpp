// QueryMessage.cpp - questions: construction, invariants, queries and the binary form.

#include "Messages/QueryMessage.h"

#include <utility>

#include "Cryptosystem/Authentication.h"
#include "Foundation/Assertions.h"
#include "Foundation/BigEndian.h"
#include "Foundation/StringUtilities.h"
#include "Messages/CompiledRegex.h"
#include "Messages/TimeCodecs.h"

namespace {

BigEndian const kOctet( 8 );
BigEndian const kShort( 16 );
BigEndian const kWord( 32 );

std::uint32_t const kSignatureWhatHash = 0xD3F7A0F5;
std::uint32_t const kSignatureFlags = 0x24400000;
double const kHundredYears = 3155695200.0;

// Questions and reports are written field by field, a hundred fields a report: with room for
// the field the octets are stored directly, the same as the generic codec's; without room the
// generic codec fails its room check as every other field does.
inline void Put8( SplitRange<std::uint8_t*>& out, std::size_t value ) {
    unsigned char const octet = Narrow<unsigned char>( value );
    if ( out.Split() == out.End() ) [[unlikely]] {
        out = FieldOperator<BigEndian, unsigned char>::Write( out, kOctet, octet );
        return;
    }
    *out.Split() = octet;
    out.Advance( 1 );
}

inline void Put16( SplitRange<std::uint8_t*>& out, std::size_t value ) {
    std::uint16_t const field = Narrow<std::uint16_t>( value );
    if ( out.End() - out.Split() < 2 ) [[unlikely]] {
        out = FieldOperator<BigEndian, std::uint16_t>::Write( out, kShort, field );
        return;
    }
    std::uint8_t* const at = out.Split();
    at[0] = std::uint8_t( field >> 8 );
    at[1] = std::uint8_t( field );
    out.Advance( 2 );
}

inline void Put32( SplitRange<std::uint8_t*>& out, std::uint32_t value ) {
    if ( out.End() - out.Split() < 4 ) [[unlikely]] {
        out = FieldOperator<BigEndian, std::uint32_t>::Write( out, kWord, value );
        return;
    }
    std::uint8_t* const at = out.Split();
    at[0] = std::uint8_t( value >> 24 );
    at[1] = std::uint8_t( value >> 16 );
    at[2] = std::uint8_t( value >> 8 );
    at[3] = std::uint8_t( value );
    out.Advance( 4 );
}

unsigned Get8( SplitRange<std::uint8_t const*>& in ) {
    unsigned char value = 0;
    in = FieldOperator<BigEndian, unsigned char>::Read( in, kOctet, value );
    return value;
}

unsigned Get16( SplitRange<std::uint8_t const*>& in ) {
    std::uint16_t value = 0;
    in = FieldOperator<BigEndian, std::uint16_t>::Read( in, kShort, value );
    return value;
}

std::uint32_t Get32( SplitRange<std::uint8_t const*>& in ) {
    std::uint32_t value = 0;
    in = FieldOperator<BigEndian, std::uint32_t>::Read( in, kWord, value );
    return value;
}

// Whole seconds, truncated toward zero, low 32 bits.
std::uint32_t WholeSeconds( double seconds ) {
    return static_cast<std::uint32_t>( Nearby<std::int64_t>( seconds ) );
}

void PutDuration( SplitRange<std::uint8_t*>& out, TimeDifference d ) {
    Put32( out, WholeSeconds( d.Seconds() ) );
}

TimeDifference GetDuration( SplitRange<std::uint8_t const*>& in ) {
    return TimeDifference( Get32( in ) );
}

// Row times are many: the epoch is worked out once.
AbsoluteTime const kEpoch = QueryMessage::Epoch();

void PutTime( SplitRange<std::uint8_t*>& out, AbsoluteTime t ) {
    Put32( out, WholeSeconds( ( t - kEpoch ).Seconds() ) );
}

AbsoluteTime GetTime( SplitRange<std::uint8_t const*>& in ) {
    return kEpoch + TimeDifference( Get32( in ) );
}

void CheckCountFits( std::size_t count,
                     std::size_t minimum,
                     SplitRange<std::uint8_t const*> const& in ) {
    CheckCountFitsInput( count, minimum, in );
}

// The set bits of an octet; std::popcount becomes a library call without a POPCNT target.
unsigned BitCount( std::uint8_t octet ) {
    unsigned bits = octet - ( ( octet >> 1 ) & 0x55u );
    bits = ( bits & 0x33u ) + ( ( bits >> 2 ) & 0x33u );
    return ( bits + ( bits >> 4 ) ) & 0x0Fu;
}

// count words into out, with one check of the input for all of them.
void GetWords( SplitRange<std::uint8_t const*>& in, std::uint32_t* out, std::size_t count ) {
    CheckCountFits( count, 4, in );
    std::uint8_t const* word = in.Split();
    for ( std::size_t i = 0; i < count; ++i, word += 4 ) {
        out[i] = ( std::uint32_t( word[0] ) << 24 ) | ( std::uint32_t( word[1] ) << 16 ) |
                 ( std::uint32_t( word[2] ) << 8 ) | word[3];
    }
    in.Advance( 4 * count );
}

// One row of a question of whatHashCount columns.
void ReadSelectResult( SplitRange<std::uint8_t const*>& in,
                       QueryMessage::SelectResult& result,
                       unsigned whatHashCount,
                       bool includeEvaluationTimes,
                       bool counting ) {
    unsigned pluralCount = 0;
    result.pluralFlags.ResizeForOverwrite( ( ( whatHashCount - 1 ) / 8 ) + 1 );
    for ( std::uint8_t& flags : result.pluralFlags ) {
        flags = std::uint8_t( Get8( in ) );
        pluralCount += BitCount( flags );
    }
    KORVEL_ASSERT( pluralCount <= whatHashCount );
    result.singularResults.ResizeForOverwrite( whatHashCount - pluralCount );
    GetWords( in, result.singularResults.data(), result.singularResults.size() );
    result.pluralResults.resize( pluralCount );
    for ( std::vector<std::uint32_t>& plural : result.pluralResults ) {
        unsigned const count = Get16( in );
        CheckCountFits( count, 4, in );
        plural.resize( count );
        GetWords( in, plural.data(), count );
    }
    result.evaluationTimes.clear();
    if ( includeEvaluationTimes ) {
        result.evaluationTimes.reserve( whatHashCount );
        for ( unsigned i = 0; i < whatHashCount; ++i ) {
            result.evaluationTimes.push_back( GetTime( in ) );
        }
    }
    if ( !counting ) {
        result.computerID = Get32( in );
        result.answerTime = GetTime( in );
    }
}

}  // namespace

AbsoluteTime QueryMessage::Epoch() {
    return StartOfGregorianYear( 2010 );
}

char const* QueryMessage::OperatorTypeAsString( unsigned type ) {
    static char const* const texts[] = { "0", "1", "2", "3", "4",  "5",
                                         "6", "7", "8", "9", "10", "11" };
    return type < 12 ? texts[type] : texts[FilterOperation::String];
}

QueryMessage::FilterOperation::FilterOperation( std::uint32_t whatHash,
                                                std::uint32_t howHash,
                                                std::string howString,
                                                std::uint32_t flags,
                                                AbsoluteTime startTime,
                                                AbsoluteTime endTime,
                                                TimeDifference maxAge )
    : whatHash( whatHash ),
      howHash( howHash ),
      howString( std::move( howString ) ),
      flags( flags ),
      startTime( startTime ),
      endTime( endTime ),
      maxAge( maxAge ) {}

unsigned QueryMessage::FilterOperation::GetOperator() const {
    unsigned const type = flags & 0xFF;
    return type < 12 ? type : String;
}

unsigned QueryMessage::FilterOperation::GetAggregation() const {
    unsigned const aggregation = ( flags >> 20 ) & 0xF;
    return aggregation > 4 ? 4 : aggregation;
}

CompiledRegex const& QueryMessage::FilterOperation::GetRegex() const {
    if ( !m_regex ) {
        boost::regex::flag_type options = boost::regex::ECMAScript;
        if ( flags & ( 1u << 28 ) ) {
            options = options | boost::regex::icase;
        }
        m_regex = std::make_shared<CompiledRegex const>(
            CompiledRegex{ boost::regex( howString, options ) } );
    }
    return *m_regex;
}

bool operator==( QueryMessage::FilterOperation const& a, QueryMessage::FilterOperation const& b ) {
    return a.whatHash == b.whatHash && a.howHash == b.howHash && a.howString == b.howString &&
           a.flags == b.flags && a.startTime == b.startTime && a.endTime == b.endTime &&
           a.maxAge == b.maxAge;
}

QueryMessage::FilterGroup::FilterGroup( std::vector<FilterOperation> ops,
                                        std::vector<FilterGroup> groups,
                                        bool andFlag,
                                        bool notFlag,
                                        bool extraFlag )
    : ops( std::move( ops ) ),
      groups( std::move( groups ) ),
      andFlag( andFlag ),
      notFlag( notFlag ),
      extraFlag( extraFlag ) {}

QueryMessage::QueryMessage() = default;

QueryMessage::QueryMessage( std::uint32_t ttl,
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
                            bool resetTTL )
    : ttl( ttl ),
      reportID( reportID ),
      serial( serial ),
      tested( tested ),
      passed( passed ),
      mrTested( mrTested ),
      mrPassed( mrPassed ),
      m_initialTTL( initialTTL & ~1u ),
      m_questionID( questionID ),
      m_expiration( expiration ),
      m_filterGroup( std::move( filterGroup ) ),
      m_managementRightsGroup( std::move( managementRightsGroup ) ),
      m_includeEvaluationTimes( includeEvaluationTimes ),
      m_hopsPerReport( hopsPerReport ),
      m_minHopsPerReport( minHopsPerReport ),
      m_maxUniqueValues( maxUniqueValues ),
      m_sizeLimit( sizeLimit ),
      m_suppressStaleTime( suppressStaleTime ),
      m_checkDiffsTime( checkDiffsTime ),
      m_minReportTime( minReportTime ),
      m_skipLockFlag( skipLockFlag ) {
    KORVEL_ASSERT( selectWhatHashes.size() <= MaxSelectWhatHashes );
    KORVEL_ASSERT( selectResults.size() <= MaxSelectResults );
    KORVEL_ASSERT( selectFilterGroups.size() <= selectWhatHashes.size() );
    KORVEL_ASSERT( selectMaxAges.size() == selectWhatHashes.size() );
    for ( SelectResult const& result : selectResults ) {
        KORVEL_ASSERT( result.pluralFlags.size() ==
                       ( ( ( selectWhatHashes.size() - 1 ) / 8 ) + 1 ) );
        KORVEL_ASSERT( ( result.singularResults.size() + result.pluralResults.size() ) ==
                       selectWhatHashes.size() );
        KORVEL_ASSERT( result.evaluationTimes.size() ==
                       ( m_includeEvaluationTimes ? selectWhatHashes.size() : 0 ) );
        for ( auto it2 = result.pluralResults.begin(); it2 != result.pluralResults.end(); ++it2 ) {
            KORVEL_ASSERT( it2->size() <= MaxPluralResultSize );
        }
    }
    m_selectResults = std::move( selectResults );
    m_selectWhatHashes = std::move( selectWhatHashes );
    m_selectFilterGroups = std::move( selectFilterGroups );
    m_selectMaxAges = std::move( selectMaxAges );
    if ( resetTTL ) {
        this->ttl = m_initialTTL + 1;
    }
}

bool QueryMessage::Empty() const {
    return tested == 0 && passed == 0 && mrTested == 0 && mrPassed == 0 && m_selectResults.empty();
}

bool QueryMessage::HasFilters() const {
    return !m_selectFilterGroups.empty() || !m_filterGroup.ops.empty() ||
           !m_filterGroup.groups.empty() || !m_managementRightsGroup.ops.empty() ||
           !m_managementRightsGroup.groups.empty();
}

std::size_t QueryMessage::ResultCount() const {
    return m_selectResults.size();
}

QueryMessage& QueryMessage::ClearResults() {
    tested = passed = mrTested = mrPassed = 0;
    reportID = 0;
    m_selectResults.clear();
    return *this;
}

void QueryMessage::ClearFilters() {
    m_filterGroup.ops.clear();
    m_filterGroup.groups.clear();
    m_managementRightsGroup.ops.clear();
    m_managementRightsGroup.groups.clear();
    m_selectFilterGroups.clear();
}

bool QueryMessage::IsCountingQuestion() const {
    return m_selectWhatHashes.size() == 2 && m_selectWhatHashes[0] == 0;
}

bool QueryMessage::IsDeletedResult( SelectResult const& row, std::size_t columnCount ) {
    if ( columnCount == 0 ) {
        return false;
    }
    std::size_t plural = 0;
    for ( std::size_t column = 0; column < columnCount; ++column ) {
        std::size_t const byte = column / 8;
        if ( byte >= row.pluralFlags.size() ||
             !( row.pluralFlags[byte] & ( 0x80 >> ( column % 8 ) ) ) ) {
            return false;
        }
        if ( plural >= row.pluralResults.size() ) {
            return false;
        }
        std::vector<std::uint32_t> const& list = row.pluralResults[plural++];
        if ( list.size() != 1 || list[0] != ActionStatusVerifiedHash ) {
            return false;
        }
    }
    return true;
}

bool IsSigGroup( QueryMessage::FilterGroup const& group ) {
    if ( group.ops.size() != 1 || !group.groups.empty() || !group.andFlag || group.extraFlag ) {
        return false;
    }
    QueryMessage::FilterOperation const& op = group.ops.front();
    return op.maxAge.Seconds() >= kHundredYears && op.howHash == 0 &&
           op.GetOperator() == QueryMessage::FilterOperation::Hash &&
           op.whatHash == kSignatureWhatHash && op.flags == kSignatureFlags &&
           op.howString.compare( 0, 5, "<sig>" ) == 0;
}

int FindSignatureGroup( QueryMessage::FilterGroup const& managementRightsGroup ) {
    int found = -1;
    for ( std::size_t i = 0; i < managementRightsGroup.groups.size(); ++i ) {
        if ( IsSigGroup( managementRightsGroup.groups[i] ) ) {
            if ( found != -1 ) {
                return -1;  // a second signature-shaped group: neither is left unsigned
            }
            found = int( i );
        }
    }
    if ( found != -1 &&
         managementRightsGroup.groups[found].notFlag != managementRightsGroup.andFlag ) {
        return -1;
    }
    return found;
}

void WriteHowString( SplitRange<std::uint8_t*>& out, std::string const& s ) {
    KORVEL_ASSERT( s.size() <= QueryMessage::MaxHowStringSize );
    Put16( out, s.size() );
    if ( s.size() > out.Aft().size() ) {
        throw OutputRangeTooSmall();
    }
    out = out << AsOctets( s );
}

void ReadHowString( SplitRange<std::uint8_t const*>& in, std::string& s ) {
    unsigned const size = Get16( in );
    KORVEL_ASSERT( size <= QueryMessage::MaxHowStringSize );
    auto [bytes, rest] = Take( in, size );
    s.assign( reinterpret_cast<char const*>( bytes.begin() ), bytes.size() );
    in = rest;
}

void WriteFilterOperation( SplitRange<std::uint8_t*>& out,
                           QueryMessage::FilterOperation const& op ) {
    Put32( out, op.whatHash );
    Put32( out, op.howHash );
    Put32( out, op.flags );
    PutTime( out, op.startTime );
    PutTime( out, op.endTime );
    PutDuration( out, op.maxAge );
    WriteHowString( out, op.howString );
}

void ReadFilterOperation( SplitRange<std::uint8_t const*>& in, QueryMessage::FilterOperation& op ) {
    op.whatHash = Get32( in );
    op.howHash = Get32( in );
    op.flags = Get32( in );
    op.startTime = GetTime( in );
    op.endTime = GetTime( in );
    op.maxAge = GetDuration( in );
    ReadHowString( in, op.howString );
}

void WriteFilterGroup( SplitRange<std::uint8_t*>& out,
                       QueryMessage::FilterGroup const& filterGroup,
                       bool skipSignatureGroups ) {
    KORVEL_ASSERT( filterGroup.GetFilterGroups().size() <= QueryMessage::MaxGroupsPerGroup );
    KORVEL_ASSERT( filterGroup.GetFilterOps().size() <= QueryMessage::MaxOpsPerGroup );
    int const skipped = skipSignatureGroups ? FindSignatureGroup( filterGroup ) : -1;
    Put8( out, ( filterGroup.andFlag ? 1u : 0u ) | ( filterGroup.notFlag ? 2u : 0u ) );
    Put8( out, filterGroup.ops.size() );
    for ( QueryMessage::FilterOperation const& op : filterGroup.ops ) {
        WriteFilterOperation( out, op );
    }
    Put8( out, filterGroup.groups.size() - ( skipped == -1 ? 0 : 1 ) );
    for ( std::size_t i = 0; i < filterGroup.groups.size(); ++i ) {
        if ( int( i ) != skipped ) {
            WriteFilterGroup( out, filterGroup.groups[i], false );
        }
    }
}

void ReadFilterGroup( SplitRange<std::uint8_t const*>& in,
                      QueryMessage::FilterGroup& group,
                      unsigned depth ) {
    KORVEL_ASSERT( depth <= QueryMessage::MaxGroupDepth );
    QueryMessage::FilterGroup read;
    unsigned const flags = Get8( in );
    read.andFlag = ( flags & 1 ) != 0;
    read.notFlag = ( flags & 2 ) != 0;
    unsigned const opCount = Get8( in );
    CheckCountFits( opCount, 26, in );
    read.ops.resize( opCount );
    for ( QueryMessage::FilterOperation& op : read.ops ) {
        ReadFilterOperation( in, op );
    }
    unsigned const groupCount = Get8( in );
    CheckCountFits( groupCount, 3, in );
    read.groups.resize( groupCount );
    for ( QueryMessage::FilterGroup& subgroup : read.groups ) {
        ReadFilterGroup( in, subgroup, depth + 1 );
    }
    group = std::move( read );
}

void WriteSelectData( SplitRange<std::uint8_t*>& out,
                      std::vector<QueryMessage::SelectResult> const& resultVector,
                      std::vector<std::uint32_t> const& whatHashVector,
                      std::vector<QueryMessage::FilterGroup> const& groupVector,
                      std::vector<TimeDifference> const& maxAgeVector,
                      bool includeEvaluationTimes ) {
    KORVEL_ASSERT( whatHashVector.size() <= QueryMessage::MaxSelectWhatHashes );
    Put8( out, whatHashVector.size() );
    if ( whatHashVector.empty() ) {
        return;
    }
    for ( std::uint32_t hash : whatHashVector ) {
        Put32( out, hash );
    }
    KORVEL_ASSERT( maxAgeVector.size() == whatHashVector.size() );
    for ( TimeDifference age : maxAgeVector ) {
        PutDuration( out, age );
    }
    KORVEL_ASSERT( groupVector.size() <= whatHashVector.size() );
    Put8( out, groupVector.size() );
    for ( QueryMessage::FilterGroup const& group : groupVector ) {
        WriteFilterGroup( out, group, false );
    }
    KORVEL_ASSERT( resultVector.size() <= QueryMessage::MaxSelectResults );
    Put16( out, resultVector.size() );
    bool const counting = whatHashVector.size() == 2 && whatHashVector[0] == 0;
    for ( QueryMessage::SelectResult const& result : resultVector ) {
        KORVEL_ASSERT( result.pluralFlags.size() == ( ( ( whatHashVector.size() - 1 ) / 8 ) + 1 ) );
        KORVEL_ASSERT( ( result.singularResults.size() + result.pluralResults.size() ) ==
                       whatHashVector.size() );
        for ( std::uint8_t flags : result.pluralFlags ) {
            Put8( out, flags );
        }
        for ( std::uint32_t value : result.singularResults ) {
            Put32( out, value );
        }
        for ( std::vector<std::uint32_t> const& plural : result.pluralResults ) {
            KORVEL_ASSERT( plural.size() <= QueryMessage::MaxPluralResultSize );
            Put16( out, plural.size() );
            for ( std::uint32_t value : plural ) {
                Put32( out, value );
            }
        }
        KORVEL_ASSERT( result.evaluationTimes.size() ==
                       ( includeEvaluationTimes ? whatHashVector.size() : 0 ) );
        for ( AbsoluteTime t : result.evaluationTimes ) {
            PutTime( out, t );
        }
        if ( !counting ) {
            Put32( out, result.computerID );
            PutTime( out, result.answerTime );
        }
    }
}

void ReadSelectData( SplitRange<std::uint8_t const*>& in,
                     std::vector<QueryMessage::SelectResult>& resultVector,
                     std::vector<std::uint32_t>& whatHashVector,
                     std::vector<QueryMessage::FilterGroup>& groupVector,
                     std::vector<TimeDifference>& maxAgeVector,
                     bool includeEvaluationTimes ) {
    std::vector<QueryMessage::SelectResult> results;
    std::vector<std::uint32_t> whatHashes;
    std::vector<QueryMessage::FilterGroup> groups;
    std::vector<TimeDifference> maxAges;
    unsigned const whatHashCount = Get8( in );
    if ( whatHashCount != 0 ) {
        CheckCountFits( whatHashCount, 8, in );
        for ( unsigned i = 0; i < whatHashCount; ++i ) {
            whatHashes.push_back( Get32( in ) );
        }
        for ( unsigned i = 0; i < whatHashCount; ++i ) {
            maxAges.push_back( GetDuration( in ) );
        }
        unsigned const groupCount = Get8( in );
        KORVEL_ASSERT( groupCount <= whatHashCount );
        groups.resize( groupCount );
        for ( QueryMessage::FilterGroup& group : groups ) {
            ReadFilterGroup( in, group );
        }
        unsigned const rowCount = Get16( in );
        std::size_t const flagBytes = ( ( whatHashCount - 1 ) / 8 ) + 1;
        CheckCountFits( rowCount, flagBytes, in );
        bool const counting = whatHashCount == 2 && whatHashes[0] == 0;
        results.resize( rowCount );
        for ( QueryMessage::SelectResult& result : results ) {
            ReadSelectResult( in, result, whatHashCount, includeEvaluationTimes, counting );
        }
    }
    resultVector = std::move( results );
    whatHashVector = std::move( whatHashes );
    groupVector = std::move( groups );
    maxAgeVector = std::move( maxAges );
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, QueryMessage>::Write(
    SplitRange<std::uint8_t*> out, HypothesisProtocol_1 const&, QueryMessage const& message ) {
    Put32( out, message.ttl );
    Put32( out, message.InitialTTL() | ( message.SkipLockFlag() ? 1u : 0u ) );
    Put32( out, message.QuestionID() );
    Put32( out, message.reportID );
    Put32( out, message.serial );
    out = FieldOperator<TimeProtocol, AbsoluteTime>::Write( out, TimeProtocol(),
                                                            message.Expiration() );
    Put8( out, message.IncludeEvaluationTimes() ? 1 : 0 );
    Put32( out, message.HopsPerReport() );
    Put32( out, message.MinHopsPerReport() );
    Put32( out, message.MaxUniqueValues() );
    Put32( out, message.tested );
    Put32( out, message.passed );
    Put32( out, message.mrTested );
    Put32( out, message.mrPassed );
    Put32( out, message.SizeLimit() );
    PutDuration( out, message.SuppressStaleTime() );
    PutDuration( out, message.CheckDiffsTime() );
    PutDuration( out, message.MinReportTime() );
    WriteFilterGroup( out, message.GetFilterGroup(), false );
    WriteFilterGroup( out, message.GetManagementRightsGroup(), false );
    WriteSelectData( out, message.SelectResults(), message.SelectWhatHashes(),
                     message.SelectFilterGroups(), message.SelectMaxAges(),
                     message.IncludeEvaluationTimes() );
    return out;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, QueryMessage>::Read(
    SplitRange<std::uint8_t const*> in, HypothesisProtocol_1 const&, QueryMessage& message ) {
    std::uint32_t const ttl = Get32( in );
    std::uint32_t const secondWord = Get32( in );
    std::uint32_t const questionID = Get32( in );
    std::uint32_t const reportID = Get32( in );
    std::uint32_t const serial = Get32( in );
    AbsoluteTime expiration;
    in = FieldOperator<TimeProtocol, AbsoluteTime>::Read( in, TimeProtocol(), expiration );
    bool const includeEvaluationTimes = Get8( in ) != 0;
    std::uint32_t numbers[8];
    for ( std::uint32_t& number : numbers ) {
        number = Get32( in );
    }
    TimeDifference const suppressStale = GetDuration( in );
    TimeDifference const checkDiffs = GetDuration( in );
    TimeDifference const minReport = GetDuration( in );
    QueryMessage::FilterGroup filterGroup, managementRightsGroup;
    ReadFilterGroup( in, filterGroup );
    ReadFilterGroup( in, managementRightsGroup );
    std::vector<QueryMessage::SelectResult> results;
    std::vector<std::uint32_t> whatHashes;
    std::vector<QueryMessage::FilterGroup> groups;
    std::vector<TimeDifference> maxAges;
    ReadSelectData( in, results, whatHashes, groups, maxAges, includeEvaluationTimes );
    message = QueryMessage(
        ttl, secondWord & ~1u, questionID, reportID, serial, expiration, std::move( filterGroup ),
        std::move( managementRightsGroup ), includeEvaluationTimes, numbers[0], numbers[1],
        numbers[2], numbers[3], numbers[4], numbers[5], numbers[6], numbers[7], suppressStale,
        checkDiffs, minReport, std::move( results ), std::move( whatHashes ), std::move( groups ),
        std::move( maxAges ), ( secondWord & 1 ) != 0, false );
    return in;
}

void QueryMessage::WriteSignatureData( SplitRange<std::uint8_t*>& out ) const {
    Put32( out, m_questionID );
    out = FieldOperator<TimeProtocol, AbsoluteTime>::Write( out, TimeProtocol(), m_expiration );
    Put8( out, m_includeEvaluationTimes ? 1 : 0 );
    Put32( out, m_hopsPerReport );
    Put32( out, m_minHopsPerReport );
    Put32( out, m_maxUniqueValues );
    Put32( out, m_sizeLimit );
    PutDuration( out, m_suppressStaleTime );
    PutDuration( out, m_checkDiffsTime );
    PutDuration( out, m_minReportTime );
    WriteFilterGroup( out, m_filterGroup, false );
    WriteFilterGroup( out, m_managementRightsGroup, true );
    Put8( out, SelectWhatHashes().size() );
    if ( SelectWhatHashes().empty() ) {
        return;
    }
    for ( std::uint32_t hash : SelectWhatHashes() ) {
        Put32( out, hash );
    }
    KORVEL_ASSERT( SelectMaxAges().size() == SelectWhatHashes().size() );
    for ( TimeDifference age : SelectMaxAges() ) {
        PutDuration( out, age );
    }
    KORVEL_ASSERT( SelectFilterGroups().size() <= SelectWhatHashes().size() );
    Put8( out, SelectFilterGroups().size() );
    for ( FilterGroup const& group : SelectFilterGroups() ) {
        WriteFilterGroup( out, group, false );
    }
}

void QueryMessage::AddSignatureGroup( Range<std::uint8_t const*> token ) {
    static char const digits[] = "0123456789ABCDEF";
    std::string howString = "<sig>";
    for ( std::uint8_t octet : token ) {
        howString += digits[octet >> 4];
        howString += digits[octet & 0xF];
    }
    howString += "</sig>";
    FilterOperation const op( kSignatureWhatHash, 0, howString, kSignatureFlags, AbsoluteTime( 0 ),
                              AbsoluteTime( 0 ), TimeDifference( kHundredYears ) );
    m_managementRightsGroup.groups.emplace_back( std::vector<FilterOperation>{ op },
                                                 std::vector<FilterGroup>(), true,
                                                 m_managementRightsGroup.andFlag, false );
}

std::vector<std::uint8_t> QueryMessage::GetSignatureToken() const {
    int const index = FindSignatureGroup( m_managementRightsGroup );
    if ( index < 0 ) {
        return {};
    }
    std::string const& how = m_managementRightsGroup.groups[index].ops.front().howString;
    std::size_t const end = how.find( "</sig>", 5 );
    std::string const hex = how.substr( 5, end == std::string::npos ? std::string::npos : end - 5 );
    std::vector<std::uint8_t> token( hex.size() / 2 );
    ReadHexString( hex, SplitRange<std::uint8_t*>( AllAsArray( token ) ) );
    return token;
}

void QueryMessage::AddQuestionSignature( AuthenticationCreator& creator ) {
    std::vector<std::uint8_t> data( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out( AllAsArray( data ) );
    WriteSignatureData( out );
    std::vector<std::uint8_t> token( 1025 );
    SplitRange<std::uint8_t*> const written =
        creator.CreateToken( SplitRange<std::uint8_t*>( AllAsArray( token ) ), out.Fore() );
    AddSignatureGroup( written.Fore() );
}
