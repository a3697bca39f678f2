// ResultCacheSerializer.cpp - writing and reading the result-cache file.

#include "Server/Results/ResultCacheSerializer.h"

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <streambuf>

#include <boost/filesystem/operations.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/ContainerFormats.h"
#include "Foundation/InStream.h"
#include "Foundation/LogStream.h"
#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/StreamFormats.h"
#include "Messages/QueryMessageSize.h"
#include "Network/DelimitedProtobufStream.h"
#include "Protobuf/ResultCacheSerialization.pb.h"
#include "SOAP/Results/ResultCache.h"

namespace rcs = ResultCacheSerialization;

char const* const ResultCacheSerializer::FileName = "ResultCache3.txt";

namespace {

// Hands the bytes of a std::ostream to a sink in blocks; a failing sink fails the stream.
class SinkStreamBuf : public std::streambuf {
public:
    explicit SinkStreamBuf( OctetSink& sink ) : m_sink( sink ), m_buffer( 1 << 16 ) {
        setp( m_buffer.data(), m_buffer.data() + m_buffer.size() );
    }

protected:
    int_type overflow( int_type c ) override {
        if ( !Drain() ) {
            return traits_type::eof();
        }
        if ( !traits_type::eq_int_type( c, traits_type::eof() ) ) {
            *pptr() = traits_type::to_char_type( c );
            pbump( 1 );
        }
        return traits_type::not_eof( c );
    }

    int sync() override { return Drain() ? 0 : -1; }

private:
    bool Drain() {
        std::size_t const size = std::size_t( pptr() - pbase() );
        if ( size != 0 ) {
            try {
                auto const* bytes = reinterpret_cast<std::uint8_t const*>( pbase() );
                m_sink.Write( Range<std::uint8_t const*>( bytes, bytes + size ) );
            } catch ( ... ) {
                KORVEL_LOG( 10, "Failed to write result cache: " << WhatOfCaughtException()
                                                                << std::endl );
                return false;
            }
        }
        setp( m_buffer.data(), m_buffer.data() + m_buffer.size() );
        return true;
    }

    OctetSink& m_sink;
    std::vector<char> m_buffer;
};

constexpr UnsignedDecimal WORD{ 10 };
constexpr UnsignedDecimal COUNT{ 20 };
AbsoluteTimeFormat const TIME{ TimeDifference( 1 ) };

std::uint32_t ReadWord( InStream& in ) {
    return static_cast<std::uint32_t>( ReadFormattedUIntMax( in, WORD, 0xFFFFFFFFu ) );
}

// "(" key "=>" value ")": the value read by readValue. The first of two equal keys is kept.
template <typename Map, typename ReadValue>
void ReadMapElement( InStream& in, Map& map, ReadValue&& readValue ) {
    in.MatchLiteral( "(" );
    std::uint32_t const key = ReadWord( in );
    in.MatchLiteral( "=>" );
    typename Map::mapped_type value{};
    readValue( in, value );
    in.MatchLiteral( ")" );
    map.emplace( key, std::move( value ) );
}

template <typename Map, typename ReadValue>
void ReadMap( InStream& in, Map& map, ReadValue&& readValue ) {
    Map read;
    ReadFormatted( in, MultilineContainer(),
                   [&]( InStream& item ) { ReadMapElement( item, read, readValue ); } );
    map = std::move( read );
}

void ReadTextCache( InStream& in, ResultCache& cache ) {
    std::set<std::uint32_t> reportIDs;
    ReadFormatted( in, MultilineContainer(),
                   [&]( InStream& item ) { reportIDs.insert( ReadWord( item ) ); } );
    cache.reportIDSet = std::move( reportIDs );
    ReadMap( in, cache.computerToResultMap,
             []( InStream& item, QueryMessage::SelectResult& row ) { item >> row; } );
    ReadMap( in, cache.howHashToCountMap,
             []( InStream& item, std::uint32_t& count ) { count = ReadWord( item ); } );
    ReadMap( in, cache.mostRecentQIDAndTimeMap,
             []( InStream& item, std::pair<std::uint32_t, AbsoluteTime>& entry ) {
                 item.MatchLiteral( "(" );
                 entry.first = ReadWord( item );
                 item.MatchLiteral( "=>" );
                 ReadFormatted( item, TIME, entry.second );
                 item.MatchLiteral( ")" );
             } );
    std::vector<std::uint32_t> whatHashes;
    ReadFormatted( in, MultilineContainer(),
                   [&]( InStream& item ) { whatHashes.push_back( ReadWord( item ) ); } );
    cache.whatHashVector = std::move( whatHashes );
    cache.tested = ReadWord( in );
    cache.passed = ReadWord( in );
    cache.mr_tested = ReadWord( in );
    cache.mr_passed = ReadWord( in );
    cache.reportCount = ReadWord( in );
    cache.noFilterFlag = ReadFormattedUIntMax( in, COUNT, UINT64_MAX ) != 0;
}

void ReadTextFile( std::istream& stream,
                   bool withEpoch,
                   std::string& epoch,
                   ResultCacheMap& caches,
                   RecentSQIDMap& recentSQIDs ) {
    InStreamFromIStream in( stream );
    if ( withEpoch ) {
        in >> epoch;
    }
    ResultCacheMap readCaches;
    ReadFormatted( in, MultilineContainer(), [&]( InStream& item ) {
        ReadMapElement( item, readCaches, ReadTextCache );
    } );
    caches = std::move( readCaches );
    RecentSQIDMap readRecent;
    ReadFormatted( in, MultilineContainer(), [&]( InStream& item ) {
        item.MatchLiteral( "(" );
        item.MatchLiteral( "(" );
        Triple<std::uint32_t, std::uint32_t, std::uint32_t> key;
        key.first = ReadWord( item );
        item.MatchLiteral( "," );
        key.second = ReadWord( item );
        item.MatchLiteral( "," );
        key.third = ReadWord( item );
        item.MatchLiteral( ")" );
        item.MatchLiteral( "=>" );
        std::uint32_t const questionID = ReadWord( item );
        item.MatchLiteral( ")" );
        readRecent.emplace( key, questionID );
    } );
    recentSQIDs = std::move( readRecent );
}

template <typename Entries>
void ApplyComputerEntries( Entries const& entries, ResultCache& cache ) {
    for ( rcs::SelectResultEntry const& entry : entries ) {
        if ( !entry.has_key() || !entry.has_value() ) {
            KORVEL_LOG( 40, "Missing serialized data on select result entry" << std::endl );
            continue;
        }
        rcs::SelectResultData const& data = entry.value();
        // Files list computers in ascending order: each usually goes at the end.
        auto& rows = cache.computerToResultMap;
        QueryMessage::SelectResult& row =
            rows.empty() || rows.rbegin()->first < entry.key()
                ? rows.emplace_hint( rows.end(), entry.key(), QueryMessage::SelectResult() )->second
                : rows[entry.key()];
        for ( std::uint32_t flags : data.pluralflags() ) {
            row.pluralFlags.push_back( static_cast<std::uint8_t>( flags ) );
        }
        if ( data.has_singularresults() ) {
            for ( std::uint32_t value : data.singularresults().results() ) {
                row.singularResults.push_back( value );
            }
        }
        for ( rcs::ResultsVector const& list : data.pluralresults() ) {
            row.pluralResults.emplace_back( list.results().begin(), list.results().end() );
        }
        row.evaluationTimes.reserve( row.evaluationTimes.size() + std::size_t( data.evaluationtimes_size() ) );
        for ( double t : data.evaluationtimes() ) {
            row.evaluationTimes.push_back( AbsoluteTime( t ) );
        }
        for ( double t : data.percolumnanswertimes() ) {
            row.perColumnAnswerTimes.push_back( AbsoluteTime( t ) );
        }
        row.computerID = data.computerid();
        row.answerTime = AbsoluteTime( data.answertime() );
    }
}

template <typename Entries>
void ApplyCountEntries( Entries const& entries, ResultCache& cache ) {
    for ( rcs::HowHashCountEntry const& entry : entries ) {
        if ( !entry.has_howhash() || !entry.has_count() ) {
            KORVEL_LOG( 40, "Missing serialized data on how-hash count entry" << std::endl );
            continue;
        }
        cache.howHashToCountMap[entry.howhash()] = entry.count();
    }
}

void ApplyRecord( rcs::SerializationData const& record,
                  std::string& epoch,
                  ResultCacheMap& caches,
                  RecentSQIDMap& recentSQIDs ) {
    if ( record.has_epoch() ) {
        epoch = record.epoch();
    }
    if ( record.has_recentsqid() ) {
        rcs::RecentSQIDEntry const& entry = record.recentsqid();
        if ( entry.has_first() && entry.has_second() && entry.has_third() && entry.has_value() ) {
            recentSQIDs[{ entry.first(), entry.second(), entry.third() }] = entry.value();
        } else {
            KORVEL_LOG( 40, "Missing serialized data on recent SQID entry" << std::endl );
        }
    }
    if ( record.has_report() ) {
        rcs::ReportMapEntry const& entry = record.report();
        if ( entry.has_key() && entry.has_value() ) {
            rcs::ResultCacheData const& data = entry.value();
            ResultCache& cache = caches[entry.key()];
            cache.tested = data.tested();
            cache.passed = data.passed();
            cache.mr_tested = data.mr_tested();
            cache.mr_passed = data.mr_passed();
            cache.reportCount = data.reportcount();
            cache.noFilterFlag = data.nofilterflag();
            cache.reportIDSet.insert( data.reportidset().begin(), data.reportidset().end() );
            ApplyComputerEntries( data.computertoresultmap(), cache );
            ApplyCountEntries( data.howhashtocountmap(), cache );
            for ( rcs::MostRecentQIDAndTimeEntry const& recent : data.mostrecentqidandtimemap() ) {
                cache.mostRecentQIDAndTimeMap[recent.key()] = { recent.questionid(),
                                                                AbsoluteTime( recent.time() ) };
            }
            cache.whatHashVector.insert( cache.whatHashVector.end(), data.whathashvector().begin(),
                                         data.whathashvector().end() );
        } else {
            KORVEL_LOG( 40, "Missing serialized data on report entry" << std::endl );
        }
    }
    if ( record.has_reportcontinuation() ) {
        rcs::ReportMapEntryContinuation const& entry = record.reportcontinuation();
        if ( entry.has_key() ) {
            ResultCache& cache = caches[entry.key()];
            ApplyComputerEntries( entry.computertoresultmap(), cache );
            ApplyCountEntries( entry.howhashtocountmap(), cache );
        } else {
            KORVEL_LOG( 40, "Missing serialized data on report continuation entry" << std::endl );
        }
    }
}

void FillSelectResultData( QueryMessage::SelectResult const& row, rcs::SelectResultData& data ) {
    for ( std::uint8_t flags : row.pluralFlags ) {
        data.add_pluralflags( flags );
    }
    rcs::ResultsVector& singular = *data.mutable_singularresults();
    singular.mutable_results()->Add( row.singularResults.begin(), row.singularResults.end() );
    for ( std::vector<std::uint32_t> const& list : row.pluralResults ) {
        data.add_pluralresults()->mutable_results()->Add( list.begin(), list.end() );
    }
    for ( AbsoluteTime t : row.evaluationTimes ) {
        data.add_evaluationtimes( t.Seconds() );
    }
    data.set_computerid( row.computerID );
    data.set_answertime( row.answerTime.Seconds() );
    for ( AbsoluteTime t : row.perColumnAnswerTimes ) {
        data.add_percolumnanswertimes( t.Seconds() );
    }
}

boost::filesystem::path WithSuffix( boost::filesystem::path const& path, char const* suffix ) {
    return boost::filesystem::path( path.string() + suffix );
}

bool ExistsWithOrWithoutTmp( boost::filesystem::path const& path ) {
    boost::system::error_code error;
    return boost::filesystem::exists( path, error ) ||
           boost::filesystem::exists( WithSuffix( path, ".tmp" ), error );
}

}  // namespace

struct ResultCacheSerializer::Output {
    explicit Output( boost::filesystem::path const& tmpPath, boost::filesystem::path const& target )
        : sink( target.string(),
                Owned<ScopedTempFile*, DisposeByDeleting>(
                    new ScopedTempFile( tmpPath, ScopedTempFile::UseExisting() ) ) ),
          buffer( sink ),
          stream( &buffer ) {}

    RenamingTempFileSink sink;
    SinkStreamBuf buffer;
    std::ostream stream;
};

ResultCacheSerializer::ResultCacheSerializer( boost::filesystem::path const& folder )
    : m_writePath( folder / FileName ), m_version( Records ) {
    if ( ExistsWithOrWithoutTmp( folder / FileName ) ) {
        m_readPath = folder / FileName;
    } else if ( ExistsWithOrWithoutTmp( folder / "ResultCache2.txt" ) ) {
        m_readPath = folder / "ResultCache2.txt";
        m_version = TextWithEpoch;
    } else {
        m_readPath = folder / "ResultCache.txt";
        m_version = Text;
    }
}

ResultCacheSerializer::ResultCacheSerializer( boost::filesystem::path const& readPath,
                                              boost::filesystem::path const& writePath,
                                              ResultCacheVersion version )
    : m_readPath( readPath ), m_writePath( writePath ), m_version( version ) {}

ResultCacheSerializer::~ResultCacheSerializer() = default;

void ResultCacheSerializer::BeginWrite( std::string const& epoch,
                                        RecentSQIDMap const& recentSQIDs ) {
    KORVEL_ASSERT( m_tmpWriter.Get() == NULL );
    m_tmpPath = WithSuffix( m_writePath, ".tmp" );
    m_tmpStream = std::make_unique<Output>( m_tmpPath, m_writePath );
    m_tmpWriter = Owned<DelimitedProtobufStreamWriter*, DisposeByDeleting>(
        new DelimitedProtobufStreamWriter( &m_tmpStream->stream ) );
    m_record = std::make_unique<rcs::SerializationData>();
    WriteToWriter( epoch, recentSQIDs );
}

void ResultCacheSerializer::WriteToWriter( std::string const& epoch,
                                           RecentSQIDMap const& recentSQIDs ) {
    KORVEL_ASSERT( m_tmpWriter.Get() != NULL );
    m_record->set_epoch( epoch );
    WriteRecord();
    for ( auto const& [key, questionID] : recentSQIDs ) {
        rcs::RecentSQIDEntry& entry = *m_record->mutable_recentsqid();
        entry.set_first( key.first );
        entry.set_second( key.second );
        entry.set_third( key.third );
        entry.set_value( questionID );
        WriteRecord();
    }
}

void ResultCacheSerializer::WriteRecord() {
    if ( !m_tmpWriter.Get()->Write( *m_record ) ) {
        KORVEL_LOG( 10, "Unknown error serializing result cache" << std::endl );
        throw ResultCacheSerializationException();
    }
    m_record->Clear();
}

void ResultCacheSerializer::Write( std::uint32_t questionID,
                                   ResultCache const& cache,
                                   std::uint32_t segmentSize ) {
    KORVEL_ASSERT( m_tmpWriter.Get() != NULL );
    std::uint32_t const segment = segmentSize == 0 ? 1 : segmentSize;
    {
        rcs::ReportMapEntry& report = *m_record->mutable_report();
        report.set_key( questionID );
        rcs::ResultCacheData& data = *report.mutable_value();
        data.set_tested( cache.tested );
        data.set_passed( cache.passed );
        data.set_mr_tested( cache.mr_tested );
        data.set_mr_passed( cache.mr_passed );
        data.set_reportcount( cache.reportCount );
        data.set_nofilterflag( cache.noFilterFlag );
        data.mutable_reportidset()->Add( cache.reportIDSet.begin(), cache.reportIDSet.end() );
        for ( auto const& [key, recent] : cache.mostRecentQIDAndTimeMap ) {
            rcs::MostRecentQIDAndTimeEntry& entry = *data.add_mostrecentqidandtimemap();
            entry.set_key( key );
            entry.set_questionid( recent.first );
            entry.set_time( recent.second.Seconds() );
        }
        data.mutable_whathashvector()->Add( cache.whatHashVector.begin(),
                                            cache.whatHashVector.end() );
        WriteRecord();
    }
    std::uint32_t inRecord = 0;
    for ( auto const& [computerID, row] : cache.computerToResultMap ) {
        rcs::ReportMapEntryContinuation& continuation = *m_record->mutable_reportcontinuation();
        continuation.set_key( questionID );
        rcs::SelectResultEntry& entry = *continuation.add_computertoresultmap();
        entry.set_key( computerID );
        FillSelectResultData( row, *entry.mutable_value() );
        if ( ++inRecord == segment ) {
            WriteRecord();
            inRecord = 0;
        }
    }
    if ( inRecord != 0 ) {
        WriteRecord();
        inRecord = 0;
    }
    for ( auto const& [howHash, count] : cache.howHashToCountMap ) {
        rcs::ReportMapEntryContinuation& continuation = *m_record->mutable_reportcontinuation();
        continuation.set_key( questionID );
        rcs::HowHashCountEntry& entry = *continuation.add_howhashtocountmap();
        entry.set_howhash( howHash );
        entry.set_count( count );
        if ( ++inRecord == segment ) {
            WriteRecord();
            inRecord = 0;
        }
    }
    if ( inRecord != 0 ) {
        WriteRecord();
    }
}

void ResultCacheSerializer::WriteEnd() {
    KORVEL_ASSERT( m_tmpWriter.Get() != NULL );
    m_tmpWriter.Reset();
    std::unique_ptr<Output> output = std::move( m_tmpStream );
    if ( output->stream.flush().fail() ) {
        throw ResultCacheSerializationException();
    }
    // Synced, renamed over the old file, and the folder synced: a crash leaves one whole file.
    output->sink.End();
}

void ResultCacheSerializer::Read( std::string& epoch,
                                  ResultCacheMap& caches,
                                  RecentSQIDMap& recentSQIDs ) const {
    std::string const presetEpoch = epoch;
    try {
        ReadFromFile( m_readPath, epoch, caches, recentSQIDs );
        return;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to load result cache from " << m_readPath.string()
                                                           << " will try again from "
                                                           << m_readPath.string() << ".tmp"
                                                           << ". Error: " << WhatOfCaughtException()
                                                           << std::endl );
    }
    // Whatever the failed attempt stored is dropped: the copy is read on its own.
    epoch = presetEpoch;
    caches.clear();
    recentSQIDs.clear();
    ReadFromFile( WithSuffix( m_readPath, ".tmp" ), epoch, caches, recentSQIDs );
}

void ResultCacheSerializer::ReadFromFile( boost::filesystem::path const& path,
                                          std::string& epoch,
                                          ResultCacheMap& caches,
                                          RecentSQIDMap& recentSQIDs ) const {
    std::ifstream stream( path.string(), std::ios::in | std::ios::binary );
    if ( !stream ) {
        throw ErrnoException( "Failed to open file " + path.string(), errno );
    }
    ReadFromStream( stream, epoch, caches, recentSQIDs );
}

void ResultCacheSerializer::ReadFromStream( std::istream& stream,
                                            std::string& epoch,
                                            ResultCacheMap& caches,
                                            RecentSQIDMap& recentSQIDs ) const {
    if ( m_version == Records ) {
        DelimitedProtobufStreamReader reader( &stream );
        rcs::SerializationData record;
        while ( true ) {
            record.Clear();
            if ( !reader.Read( &record ) ) {
                break;
            }
            ApplyRecord( record, epoch, caches, recentSQIDs );
        }
        return;
    }
    ReadTextFile( stream, m_version == TextWithEpoch, epoch, caches, recentSQIDs );
}
