// ResultCacheSerializerTest.cpp - the result-cache file: its bytes, segmenting, saving durably,
// the older text formats, damaged files and the fallback to the temporary copy.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/TempFiles.h"
#include "Foundation/UnixFileSink.h"
#include "Network/DelimitedProtobufStream.h"
#include "Protobuf/ResultCacheSerialization.pb.h"
#include "SOAP/Results/ResultCache.h"
#include "Server/Results/ResultCacheSerializer.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

std::string ReadAll( fs::path const& path ) {
    std::ifstream in( path.string(), std::ios::binary );
    return std::string( std::istreambuf_iterator<char>( in ), std::istreambuf_iterator<char>() );
}

void WriteAll( fs::path const& path, std::string const& bytes ) {
    std::ofstream( path.string(), std::ios::binary ) << bytes;
}

// The records of a delimited file: each a varint32 length and that many bytes.
std::vector<std::string> SplitRecords( std::string const& bytes ) {
    std::vector<std::string> records;
    std::size_t at = 0;
    while ( at < bytes.size() ) {
        std::uint32_t length = 0;
        for ( int shift = 0;; shift += 7 ) {
            auto const byte = static_cast<std::uint8_t>( bytes.at( at++ ) );
            length |= std::uint32_t( byte & 0x7F ) << shift;
            if ( !( byte & 0x80 ) ) {
                break;
            }
        }
        records.push_back( bytes.substr( at, length ) );
        at += length;
    }
    return records;
}

QueryMessage::SelectResult MakeRow( std::uint32_t computerID, std::uint32_t value ) {
    QueryMessage::SelectResult row;
    row.pluralFlags = { 0x40 };
    row.singularResults = { value };
    row.pluralResults = { { value + 1, value + 2 }, {} };
    row.evaluationTimes = { AbsoluteTime( 10.5 ) };
    row.perColumnAnswerTimes = { AbsoluteTime( 11.25 ), AbsoluteTime( 0 ) };
    row.computerID = computerID;
    row.answerTime = AbsoluteTime( 12.75 );
    return row;
}

class ResultCacheSerializerTest : public testing::Test {
protected:
    // Temporary folders take their names from the cryptosystem's random numbers.
    static void SetUpTestSuite() { CryptoTest::InstallCryptosystem(); }

    fs::path Path( char const* name ) const { return m_folder.GetPath() / name; }

    void Save( ResultCacheMap const& caches, RecentSQIDMap const& recent, std::uint32_t segment ) {
        ResultCacheSerializer serializer( m_folder.GetPath() );
        serializer.BeginWrite( "Epoch", recent );
        for ( auto const& [questionID, cache] : caches ) {
            serializer.Write( questionID, cache, segment );
        }
        serializer.WriteEnd();
    }

    ScopedTempDir m_folder;
};

}  // namespace

TEST_F( ResultCacheSerializerTest, WritesTheExactRecords ) {
    ResultCache cache;
    cache.reportCount = 1;
    cache.whatHashVector = { 5 };
    QueryMessage::SelectResult& row = cache.computerToResultMap[9];
    row.pluralFlags = { 0 };
    row.singularResults = { 6 };
    row.computerID = 9;
    Save( { { 7, cache } }, {}, 1000 );

    std::string const expected(
        // The header, version 1.
        "\x02\x08\x01"
        // The epoch.
        "\x07\x0a\x05"
        "Epoch"
        // The report: key 7, the six counters always present, the what-hashes packed.
        "\x15\x1a\x13\x08\x07\x12\x0f\x08\x00\x10\x00\x18\x00\x20\x00\x28\x01\x30\x00\x5a\x01\x05"
        // One continuation with computer 9: its flag byte, its singular values (present), the
        // computer ID and the answer time, always present.
        "\x1d\x22\x1b\x08\x07\x42\x17\x08\x09\x12\x13\x0a\x01\x00\x12\x03\x0a\x01\x06\x28\x09\x31"
        "\x00\x00\x00\x00\x00\x00\x00\x00",
        3 + 8 + 22 + 30 );
    std::string const bytes = ReadAll( Path( "ResultCache3.txt" ) );
    EXPECT_EQ( expected, bytes );
    EXPECT_FALSE( fs::exists( Path( "ResultCache3.txt.tmp" ) ) );

    // protoc reads the report record as the same fields.
    std::vector<std::string> const records = SplitRecords( bytes );
    ASSERT_EQ( 4u, records.size() );
    WriteAll( Path( "report.bin" ), records[2] );
    std::string const command = "protoc --decode_raw < " + Path( "report.bin" ).string() + " > " +
                                Path( "report.txt" ).string();
    ASSERT_EQ( 0, std::system( command.c_str() ) );
    EXPECT_EQ( "3 {\n  1: 7\n  2 {\n    1: 0\n    2: 0\n    3: 0\n    4: 0\n    5: 1\n    6: 0\n"
               "    11: \"\\005\"\n  }\n}\n",
               ReadAll( Path( "report.txt" ) ) );
}

TEST_F( ResultCacheSerializerTest, SplitsComputersAndCountsIntoSegments ) {
    ResultCache big;
    for ( std::uint32_t id = 1; id <= 2500; ++id ) {
        big.computerToResultMap[id] = MakeRow( id, id );
    }
    for ( std::uint32_t hash = 1; hash <= 1000; ++hash ) {
        big.howHashToCountMap[hash] = hash;
    }
    ResultCache const empty;
    Save( { { 1, big }, { 2, empty } }, { { { 1, 2, 3 }, 1 } }, 1000 );

    std::vector<std::string> const records = SplitRecords( ReadAll( Path( "ResultCache3.txt" ) ) );
    // Header, epoch, one recent entry; question 1: report, 1000 + 1000 + 500 computers, 1000
    // counts in one record; question 2: its report only.
    ASSERT_EQ( 3u + 5u + 1u, records.size() );
    std::vector<std::pair<int, int>> shapes;
    for ( std::size_t i = 3; i < records.size(); ++i ) {
        ResultCacheSerialization::SerializationData data;
        ASSERT_TRUE( data.ParseFromString( records[i] ) );
        shapes.emplace_back( data.reportcontinuation().computertoresultmap_size(),
                             data.reportcontinuation().howhashtocountmap_size() );
        EXPECT_EQ( i == 3 || i == 8, data.has_report() );
    }
    EXPECT_EQ( ( std::vector<std::pair<int, int>>{
                   { 0, 0 }, { 1000, 0 }, { 1000, 0 }, { 500, 0 }, { 0, 1000 }, { 0, 0 } } ),
               shapes );
}

TEST_F( ResultCacheSerializerTest, SavingAndLoadingGivesTheSameCaches ) {
    ResultCache cache;
    cache.reportIDSet = { 3, 4 };
    cache.computerToResultMap[9] = MakeRow( 9, 50 );
    cache.computerToResultMap[10] = MakeRow( 10, 60 );
    cache.howHashToCountMap = { { 7, 8 } };
    cache.mostRecentQIDAndTimeMap = { { 9, { 40, AbsoluteTime( 1.5 ) } } };
    cache.whatHashVector = { 1, 2 };
    cache.tested = 1;
    cache.passed = 2;
    cache.mr_tested = 3;
    cache.mr_passed = 4;
    cache.reportCount = 5;
    cache.noFilterFlag = true;
    cache.UpdateLastAccessedMinute( 77 );
    RecentSQIDMap const recent{ { { 1, 2, 3 }, 40 }, { { 1, 2, 4 }, 41 } };
    // Segment size 0 writes one entry per record.
    Save( { { 40, cache }, { 41, ResultCache() } }, recent, 0 );

    ResultCacheSerializer const serializer( m_folder.GetPath() );
    EXPECT_EQ( ResultCacheSerializer::Records, serializer.GetVersion() );
    std::string epoch;
    ResultCacheMap caches;
    RecentSQIDMap readRecent;
    serializer.Read( epoch, caches, readRecent );
    EXPECT_EQ( "Epoch", epoch );
    EXPECT_EQ( recent, readRecent );
    ASSERT_EQ( 2u, caches.size() );
    ResultCache const& read = caches.at( 40 );
    EXPECT_EQ( cache.reportIDSet, read.reportIDSet );
    EXPECT_EQ( cache.computerToResultMap, read.computerToResultMap );
    EXPECT_EQ( cache.howHashToCountMap, read.howHashToCountMap );
    EXPECT_EQ( cache.mostRecentQIDAndTimeMap, read.mostRecentQIDAndTimeMap );
    EXPECT_EQ( cache.whatHashVector, read.whatHashVector );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 1, 2, 3, 4, 5 } ),
               ( std::vector<std::uint32_t>{ read.tested, read.passed, read.mr_tested,
                                             read.mr_passed, read.reportCount } ) );
    EXPECT_TRUE( read.noFilterFlag );
    EXPECT_EQ( 0u, read.LastAccessedMinute() );
}

TEST_F( ResultCacheSerializerTest, ReadsRecordsLeniently ) {
    namespace rcs = ResultCacheSerialization;
    std::ostringstream file;
    {
        DelimitedProtobufStreamWriter writer( &file );
        rcs::SerializationData record;
        // A report without its value is skipped.
        record.mutable_report()->set_key( 5 );
        ASSERT_TRUE( writer.Write( record ) );
        // A continuation for a question without a report makes the cache; a flag travels as a
        // whole number and comes back as its low 8 bits.
        record.Clear();
        rcs::ReportMapEntryContinuation& continuation = *record.mutable_reportcontinuation();
        continuation.set_key( 6 );
        rcs::SelectResultEntry& entry = *continuation.add_computertoresultmap();
        entry.set_key( 2 );
        entry.mutable_value()->add_pluralflags( 0x1AB );
        continuation.add_computertoresultmap()->set_key( 3 );  // no value: skipped
        ASSERT_TRUE( writer.Write( record ) );
    }
    // Cut short in the middle of a last record: what came before stays, nothing is logged.
    std::string bytes = file.str();
    std::string const complete = bytes;
    bytes += std::string( "\x10\x0a\x05" "Ep", 5 );
    CapturedLog log( 100 );
    ResultCacheSerializer const serializer( "unused", "unused", ResultCacheSerializer::Records );
    std::string epoch = "preset";
    ResultCacheMap caches;
    RecentSQIDMap recent;
    std::istringstream in( bytes );
    serializer.ReadFromStream( in, epoch, caches, recent );
    EXPECT_EQ( "preset", epoch );
    ASSERT_EQ( 1u, caches.size() );
    EXPECT_EQ( 0xAB, caches.at( 6 ).computerToResultMap.at( 2 ).pluralFlags[0] );
    EXPECT_EQ( 1u, caches.at( 6 ).computerToResultMap.size() );
    EXPECT_TRUE( log.Contains( "Missing serialized data on report entry" ) );
    EXPECT_TRUE( log.Contains( "Missing serialized data on select result entry" ) );
    EXPECT_FALSE( log.Contains( "Failed" ) );
}

TEST_F( ResultCacheSerializerTest, ReadsTheOlderTextFormats ) {
    struct Case {
        char const* file;
        ResultCacheSerializer::ResultCacheVersion version;
        char const* epoch;
    } const cases[] = {
        { "ResultCache2.txt", ResultCacheSerializer::TextWithEpoch, "Epoch" },
        // Without an epoch the caller's preset stays.
        { "ResultCache.txt", ResultCacheSerializer::Text, "preset" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.file );
        ScopedTempDir folder;
        fs::copy_file( fs::path( KORVEL_SERVER_TEST_DATA ) / c.file, folder.GetPath() / c.file );
        ResultCacheSerializer const serializer( folder.GetPath() );
        EXPECT_EQ( c.version, serializer.GetVersion() );
        EXPECT_EQ( folder.GetPath() / "ResultCache3.txt", serializer.GetWritePath() );
        std::string epoch = "preset";
        ResultCacheMap caches{ { 99, ResultCache() } };
        RecentSQIDMap recent;
        serializer.Read( epoch, caches, recent );
        EXPECT_EQ( c.epoch, epoch );
        EXPECT_EQ( ( RecentSQIDMap{ { { 1, 2, 3 }, 7 }, { { 1, 2, 4 }, 8 } } ), recent );
        ASSERT_EQ( 2u, caches.size() );
        // The second entry of question 7 is ignored.
        ResultCache const& seven = caches.at( 7 );
        EXPECT_EQ( ( std::set<std::uint32_t>{ 3, 4 } ), seven.reportIDSet );
        EXPECT_EQ( ( std::vector<std::uint32_t>{ 11, 12 } ), seven.whatHashVector );
        QueryMessage::SelectResult const& row = seven.computerToResultMap.at( 9 );
        EXPECT_EQ( 0x40, row.pluralFlags[0] );
        EXPECT_EQ( 5u, row.singularResults[0] );
        EXPECT_EQ( ( std::vector<std::vector<std::uint32_t>>{ { 6, 7 } } ), row.pluralResults );
        EXPECT_EQ( 1u, row.evaluationTimes.size() );
        EXPECT_EQ( 9u, row.computerID );
        EXPECT_EQ( row.answerTime, seven.mostRecentQIDAndTimeMap.at( 9 ).second );
        EXPECT_EQ( 7u, seven.mostRecentQIDAndTimeMap.at( 9 ).first );
        EXPECT_EQ( 4u, seven.tested );
        EXPECT_EQ( 5u, seven.reportCount );
        EXPECT_TRUE( seven.noFilterFlag );
        ResultCache const& eight = caches.at( 8 );
        EXPECT_EQ( ( std::map<std::uint32_t, std::uint32_t>{ { 0, 2 }, { 100, 5 } } ),
                   eight.howHashToCountMap );
        EXPECT_FALSE( eight.noFilterFlag );
    }
}

TEST_F( ResultCacheSerializerTest, ADamagedFileFallsBackToTheTemporaryCopyFromEmpty ) {
    // Only the copy: the format is that of its name; the first attempt fails and is logged.
    Save( { { 40, ResultCache() } }, {}, 1000 );
    fs::rename( Path( "ResultCache3.txt" ), Path( "ResultCache3.txt.tmp" ) );
    ResultCacheSerializer const serializer( m_folder.GetPath() );
    EXPECT_EQ( ResultCacheSerializer::Records, serializer.GetVersion() );
    CapturedLog log( 1 );
    std::string epoch = "preset";
    // What the caller's containers held, or a failed attempt stored, is not kept.
    ResultCacheMap caches{ { 5, ResultCache() } };
    RecentSQIDMap recent{ { { 1, 1, 1 }, 5 } };
    serializer.Read( epoch, caches, recent );
    EXPECT_TRUE( log.Contains( "Failed to load result cache from " + Path( "ResultCache3.txt" ).string() +
                               " will try again from " + Path( "ResultCache3.txt" ).string() +
                               ".tmp. Error: Failed to open file " ) );
    EXPECT_EQ( "Epoch", epoch );
    EXPECT_EQ( 1u, caches.size() );
    EXPECT_EQ( 1u, caches.count( 40 ) );
    EXPECT_TRUE( recent.empty() );

    // A damaged text file whose copy is missing too: the copy's failure reaches the caller.
    ScopedTempDir other;
    WriteAll( other.GetPath() / "ResultCache2.txt", "garbage" );
    ResultCacheSerializer const damaged( other.GetPath() );
    EXPECT_EQ( ResultCacheSerializer::TextWithEpoch, damaged.GetVersion() );
    EXPECT_THROW( damaged.Read( epoch, caches, recent ), ErrnoException );
    // With no file at all the oldest format is chosen.
    EXPECT_EQ( ResultCacheSerializer::Text, ResultCacheSerializer( m_folder.GetPath() / "none" ).GetVersion() );
}

namespace {

int g_syncs = 0;
int g_folderSyncs = 0;

int CountingSync( int ) {
    ++g_syncs;
    return 0;
}

int CountingFolderSync( int ) {
    ++g_folderSyncs;
    return 0;
}

int FailingSync( int ) {
    errno = EIO;
    return -1;
}

}  // namespace

TEST_F( ResultCacheSerializerTest, SavesDurablyAndKeepsTheOldFileOnFailure ) {
    Save( { { 1, ResultCache() } }, {}, 1000 );
    std::string const old = ReadAll( Path( "ResultCache3.txt" ) );

    // A save synced before and after its rename.
    g_syncs = g_folderSyncs = 0;
    UnixFileSink::SetSyncForTesting( &CountingSync );
    RenamingTempFileSink::SetFolderSyncForTesting( &CountingFolderSync );
    Save( { { 2, ResultCache() } }, {}, 1000 );
    EXPECT_EQ( 1, g_syncs );
    EXPECT_EQ( 1, g_folderSyncs );
    std::string const saved = ReadAll( Path( "ResultCache3.txt" ) );
    EXPECT_NE( old, saved );

    // A file that cannot be made durable never replaces the saved one.
    UnixFileSink::SetSyncForTesting( &FailingSync );
    EXPECT_THROW( Save( { { 3, ResultCache() } }, {}, 1000 ), ErrnoException );
    UnixFileSink::SetSyncForTesting( nullptr );
    RenamingTempFileSink::SetFolderSyncForTesting( nullptr );
    EXPECT_EQ( saved, ReadAll( Path( "ResultCache3.txt" ) ) );

    // A save abandoned half-way leaves the old file and no copy.
    {
        ResultCacheSerializer serializer( m_folder.GetPath() );
        serializer.BeginWrite( "Epoch", {} );
        serializer.Write( 4, ResultCache(), 1000 );
        EXPECT_ASSERTION_FAILURE( serializer.BeginWrite( "Epoch", {} ), "m_tmpWriter.Get() == NULL" );
    }
    EXPECT_EQ( saved, ReadAll( Path( "ResultCache3.txt" ) ) );
    EXPECT_FALSE( fs::exists( Path( "ResultCache3.txt.tmp" ) ) );

    ResultCacheSerializer idle( m_folder.GetPath() );
    EXPECT_ASSERTION_FAILURE( idle.Write( 1, ResultCache(), 1 ), "m_tmpWriter.Get() != NULL" );
    // An unopenable copy fails the start of a save.
    fs::create_directory( Path( "ResultCache3.txt.tmp" ) );
    EXPECT_ANY_THROW( idle.BeginWrite( "Epoch", {} ) );
}
