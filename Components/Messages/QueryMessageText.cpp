// QueryMessageText.cpp - the text forms of questions and result rows, and the plain row record.

#include <cstdlib>
#include <iomanip>
#include <istream>
#include <ostream>
#include <ranges>

#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Messages/QueryMessageSize.h"

namespace {

void WriteBlock( std::ostream& stream,
                 std::vector<std::uint8_t> const& buffer,
                 SplitRange<std::uint8_t*> const& written ) {
    stream << written.Fore().size() << "\n";
    stream.write( reinterpret_cast<char const*>( buffer.data() ),
                  std::streamsize( written.Fore().size() ) );
    stream << "\n";
}

void Fail() {
    throw std::ios_base::failure( "Malformed question text form" );
}

template <typename T>
T ReadNumber( std::istream& stream ) {
    T value{};
    stream >> value;
    if ( !stream ) {
        Fail();
    }
    stream.get();  // the separator
    return value;
}

std::vector<std::uint8_t> ReadBlock( std::istream& stream, unsigned long bufSize ) {
    std::vector<std::uint8_t> block( bufSize );
    stream.read( reinterpret_cast<char*>( block.data() ), std::streamsize( bufSize ) );
    if ( !stream ) {
        Fail();
    }
    stream.get();
    return block;
}

// Restores the stream's white-space skipping however the reader leaves.
class NoSkipWhiteSpace {
public:
    explicit NoSkipWhiteSpace( std::istream& stream )
        : m_stream( stream ), m_flags( stream.flags() ) {
        stream >> std::noskipws;
    }

    ~NoSkipWhiteSpace() { m_stream.flags( m_flags ); }

private:
    std::istream& m_stream;
    std::ios_base::fmtflags m_flags;
};

}  // namespace

void WriteToStream( std::ostream& stream, QueryMessage const& message ) {
    stream << message.ttl << "\n"
           << ( message.InitialTTL() | ( message.SkipLockFlag() ? 1u : 0u ) ) << "\n"
           << message.QuestionID() << "\n"
           << message.reportID << "\n"
           << message.serial << "\n";
    std::streamsize const precision = stream.precision( 15 );
    stream << ( message.Expiration() - StartOfGregorianYear( 2000 ) ).Seconds() << "\n";
    stream.precision( precision );
    stream << ( message.IncludeEvaluationTimes() ? 1 : 0 ) << "\n"
           << message.HopsPerReport() << "\n"
           << message.MinHopsPerReport() << "\n"
           << message.MaxUniqueValues() << "\n"
           << message.tested << "\n"
           << message.passed << "\n"
           << message.mrTested << "\n"
           << message.mrPassed << "\n"
           << message.SizeLimit() << "\n"
           << Nearby<std::int64_t>( message.SuppressStaleTime().Seconds() ) << "\n"
           << Nearby<std::int64_t>( message.CheckDiffsTime().Seconds() ) << "\n"
           << Nearby<std::int64_t>( message.MinReportTime().Seconds() ) << "\n";
    std::vector<std::uint8_t> buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out( AllAsArray( buffer ) );
    WriteFilterGroup( out, message.GetFilterGroup(), false );
    WriteBlock( stream, buffer, out );
    out = SplitRange<std::uint8_t*>( AllAsArray( buffer ) );
    WriteFilterGroup( out, message.GetManagementRightsGroup(), false );
    WriteBlock( stream, buffer, out );
    out = SplitRange<std::uint8_t*>( AllAsArray( buffer ) );
    WriteSelectData( out, message.SelectResults(), message.SelectWhatHashes(),
                     message.SelectFilterGroups(), message.SelectMaxAges(),
                     message.IncludeEvaluationTimes() );
    WriteBlock( stream, buffer, out );
}

void ReadFromStream( std::istream& stream, QueryMessage& message ) {
    NoSkipWhiteSpace noSkip( stream );
    std::uint32_t const ttl = ReadNumber<std::uint32_t>( stream );
    std::uint32_t const secondWord = ReadNumber<std::uint32_t>( stream );
    std::uint32_t const questionID = ReadNumber<std::uint32_t>( stream );
    std::uint32_t const reportID = ReadNumber<std::uint32_t>( stream );
    std::uint32_t const serial = ReadNumber<std::uint32_t>( stream );
    double const expiration = ReadNumber<double>( stream );
    unsigned const includeEvaluationTimes = ReadNumber<unsigned>( stream );
    std::uint32_t numbers[8];
    for ( std::uint32_t& number : numbers ) {
        number = ReadNumber<std::uint32_t>( stream );
    }
    std::int64_t intervals[3];
    for ( std::int64_t& interval : intervals ) {
        interval = ReadNumber<std::int64_t>( stream );
    }
    unsigned long bufSize = ReadNumber<unsigned long>( stream );
    KORVEL_ASSERT( bufSize < MAX_DATAGRAM_ON_STREAM_SIZE );
    std::vector<std::uint8_t> const filterBlock = ReadBlock( stream, bufSize );
    bufSize = ReadNumber<unsigned long>( stream );
    KORVEL_ASSERT( bufSize < MAX_DATAGRAM_ON_STREAM_SIZE );
    std::vector<std::uint8_t> const rightsBlock = ReadBlock( stream, bufSize );
    bufSize = ReadNumber<unsigned long>( stream );
    KORVEL_ASSERT( bufSize < MAX_DATAGRAM_ON_STREAM_SIZE );
    std::vector<std::uint8_t> const selectBlock = ReadBlock( stream, bufSize );

    QueryMessage::FilterGroup filterGroup, managementRightsGroup;
    SplitRange<std::uint8_t const*> in( AllAsArray( filterBlock ) );
    ReadFilterGroup( in, filterGroup );
    in = SplitRange<std::uint8_t const*>( AllAsArray( rightsBlock ) );
    ReadFilterGroup( in, managementRightsGroup );
    std::vector<QueryMessage::SelectResult> results;
    std::vector<std::uint32_t> whatHashes;
    std::vector<QueryMessage::FilterGroup> groups;
    std::vector<TimeDifference> maxAges;
    in = SplitRange<std::uint8_t const*>( AllAsArray( selectBlock ) );
    ReadSelectData( in, results, whatHashes, groups, maxAges, includeEvaluationTimes != 0 );
    message = QueryMessage( ttl, secondWord, questionID, reportID, serial,
                            StartOfGregorianYear( 2000 ) + TimeDifference( expiration ),
                            filterGroup, managementRightsGroup, includeEvaluationTimes != 0,
                            numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5],
                            numbers[6], numbers[7], TimeDifference( double( intervals[0] ) ),
                            TimeDifference( double( intervals[1] ) ),
                            TimeDifference( double( intervals[2] ) ), results, whatHashes, groups,
                            maxAges, ( secondWord & 1 ) != 0, false );
}

namespace {

UnsignedDecimal const kCount{ 20 };
UnsignedDecimal const kWord{ 10 };
UnsignedDecimal const kOctet{ 3 };
AbsoluteTimeFormat const kSecond{ TimeDifference( 1 ) };

void WriteElement( OutStream& out, std::uint8_t value ) {
    WriteFormattedUIntMax( out, kOctet, value );
}

void WriteElement( OutStream& out, std::uint32_t value ) {
    WriteFormattedUIntMax( out, kWord, value );
}

void WriteElement( OutStream& out, AbsoluteTime value ) {
    WriteFormatted( out, kSecond, value );
}

void ReadElement( InStream& in, std::uint8_t& value ) {
    value = std::uint8_t( ReadFormattedUIntMax( in, kOctet, 0xFF ) );
}

void ReadElement( InStream& in, std::uint32_t& value ) {
    value = std::uint32_t( ReadFormattedUIntMax( in, kWord, 0xFFFFFFFF ) );
}

void ReadElement( InStream& in, AbsoluteTime& value ) {
    ReadFormatted( in, kSecond, value );
}

template <std::ranges::range Values>
void WriteElement( OutStream& out, Values const& values );

template <std::ranges::range Values>
void ReadElement( InStream& in, Values& values );

// The count, "{", a line break, each element and a line break, "}" and a line break.
template <std::ranges::range Values>
void WriteElement( OutStream& out, Values const& values ) {
    WriteFormattedUIntMax( out, kCount, values.size() );
    out.WriteLiteral( "{" );
    out.WriteLineBreak();
    for ( auto const& value : values ) {
        WriteElement( out, value );
        out.WriteLineBreak();
    }
    out.WriteLiteral( "}" );
    out.WriteLineBreak();
}

template <std::ranges::range Values>
void ReadElement( InStream& in, Values& values ) {
    std::uint64_t const count = ReadFormattedUIntMax( in, kCount, MAX_DATAGRAM_ON_STREAM_SIZE );
    in.MatchLiteral( "{" );
    in.MatchLineBreak();
    Values read;
    for ( std::uint64_t i = 0; i < count; ++i ) {
        typename Values::value_type value{};
        ReadElement( in, value );
        in.MatchLineBreak();
        read.push_back( std::move( value ) );
    }
    in.MatchLiteral( "}" );
    in.MatchLineBreak();
    values = std::move( read );
}

}  // namespace

OutStream& operator<<( OutStream& out, QueryMessage::SelectResult const& row ) {
    WriteElement( out, row.pluralFlags );
    WriteElement( out, row.singularResults );
    WriteElement( out, row.pluralResults );
    WriteElement( out, row.evaluationTimes );
    WriteFormattedUIntMax( out, kWord, row.computerID );
    WriteFormatted( out, kSecond, row.answerTime );
    return out;
}

InStream& operator>>( InStream& in, QueryMessage::SelectResult& row ) {
    QueryMessage::SelectResult read;
    ReadElement( in, read.pluralFlags );
    ReadElement( in, read.singularResults );
    ReadElement( in, read.pluralResults );
    ReadElement( in, read.evaluationTimes );
    read.computerID = std::uint32_t( ReadFormattedUIntMax( in, kWord, 0xFFFFFFFF ) );
    ReadFormatted( in, kSecond, read.answerTime );
    row = std::move( read );
    return in;
}

_PlainCSelectResult* MakePlainCSelectResult( QueryMessage::SelectResult const& row ) {
    auto* record =
        static_cast<_PlainCSelectResult*>( std::calloc( 1, sizeof( _PlainCSelectResult ) ) );
    if ( record == nullptr ) {
        throw std::bad_alloc();
    }
    try {
        record->pluralFlagCount = Narrow<std::uint32_t>( row.pluralFlags.size() );
        record->pluralFlags = row.pluralFlags.empty() ? nullptr : row.pluralFlags.data();
        record->singularCount = Narrow<std::uint32_t>( row.singularResults.size() );
        record->singularResults =
            row.singularResults.empty() ? nullptr : row.singularResults.data();
        record->pluralCount = Narrow<std::uint32_t>( row.pluralResults.size() );
        record->evaluationTimeCount = Narrow<std::uint32_t>( row.evaluationTimes.size() );
        if ( record->pluralCount != 0 ) {
            record->pluralSizes = static_cast<std::uint32_t*>(
                std::calloc( record->pluralCount, sizeof( std::uint32_t ) ) );
            record->pluralResults = static_cast<std::uint32_t const**>(
                std::calloc( record->pluralCount, sizeof( std::uint32_t const* ) ) );
            if ( record->pluralSizes == nullptr || record->pluralResults == nullptr ) {
                throw std::bad_alloc();
            }
            for ( std::uint32_t i = 0; i < record->pluralCount; ++i ) {
                std::vector<std::uint32_t> const& list = row.pluralResults[i];
                record->pluralSizes[i] = Narrow<std::uint32_t>( list.size() );
                record->pluralResults[i] = list.empty() ? nullptr : list.data();
            }
        }
        if ( record->evaluationTimeCount != 0 ) {
            record->evaluationTimes = static_cast<std::time_t*>(
                std::calloc( record->evaluationTimeCount, sizeof( std::time_t ) ) );
            if ( record->evaluationTimes == nullptr ) {
                throw std::bad_alloc();
            }
            for ( std::uint32_t i = 0; i < record->evaluationTimeCount; ++i ) {
                record->evaluationTimes[i] = AbsoluteTime_to_time_t( row.evaluationTimes[i] );
            }
        }
        record->computerID = row.computerID;
        record->answerTime = AbsoluteTime_to_time_t( row.answerTime );
    } catch ( ... ) {
        DestroyPlainCSelectResult( record );
        throw;
    }
    return record;
}

void DestroyPlainCSelectResult( _PlainCSelectResult* record ) {
    if ( record == nullptr ) {
        return;
    }
    std::free( record->pluralSizes );
    std::free( const_cast<std::uint32_t const**>( record->pluralResults ) );
    std::free( record->evaluationTimes );
    std::free( record );
}
