// ProgressFileTest.cpp - progress files: package file ids, stores, loads, hashes and recency.

#include "Download/ProgressFile.h"

#include <utime.h>

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "FetchTestServers.h"
#include "TestSupport/CapturedLog.h"

namespace {

// Saving a record needs the process-wide cryptosystem.
class ProgressFileTest : public ::testing::Test {
protected:
    ScopedDataProtection m_protection;
    FetchTestFolder folder;
};

}  // namespace

TEST_F( ProgressFileTest, PackageFileIdComesFromTheOneUnderscore ) {
    struct {
        std::string path;
        char const* label;
        bool hasId;
        std::uint32_t id;
    } const cases[] = {
        { folder / "progress_42", "(pfid=42)", true, 42 },
        { folder / "progress_x", "(pfid=x)", true, 0 },
        { folder / "progress_-1", "(pfid=-1)", true, 4294967295u },
        { folder / "my_dir/progress_42", "", false, 0 },  // three pieces
        { folder / "progress", "", false, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.path );
        CapturedLog log;
        ProgressFile file( c.path, "ABC" );
        EXPECT_EQ( file.m_fileIdLabel, c.label );
        EXPECT_EQ( file.m_hasFileId, c.hasId );
        EXPECT_EQ( file.m_fileId, c.id );
        // Nothing on disk yet: the default record, whatever hash was given.
        EXPECT_EQ( file.m_data.hash, "" );
        EXPECT_EQ( file.m_data.status, 0u );
        if ( c.path.find( "my_dir" ) != std::string::npos ) {
            EXPECT_TRUE( log.Contains( "with \"_\" char.  Number of tokens=3" ) );
        }
    }
}

TEST_F( ProgressFileTest, BeginStoresAFreshRecordThatAnotherReaderSees ) {
    std::string path = folder / "progress_7";
    {
        ProgressFile file( path, "" );
        file.m_data.bytesRead = 500;
        file.UpdateStatus( static_cast<ProgressFileStatus>( 1003 ) );
        file.SetHash( "AbCdEF" );
        EXPECT_EQ( file.m_data.hash, "abcdef" );
        EXPECT_EQ( ProgressFile( path, "" ).m_data.hash, "" );  // not stored yet
        file.Begin( Time_t_to_AbsoluteTime( 1700000000 ), 0 );
    }
    ProgressFile reader( path, "" );
    EXPECT_EQ( reader.m_data.bytesRead, 0u );
    EXPECT_EQ( reader.m_data.bytesTotal, 0u );
    EXPECT_EQ( reader.m_data.started, Time_t_to_AbsoluteTime( 1700000000 ) );
    EXPECT_EQ( reader.m_data.status, static_cast<std::uint32_t>( ProgressStarted ) );
    EXPECT_EQ( reader.m_data.hash, "abcdef" );
}

TEST_F( ProgressFileTest, StoreThatCannotWriteLogsAndGoesOn ) {
    std::ofstream( folder / "plain" ) << "a file, not a folder";
    CapturedLog log;
    ProgressFile file( folder / "plain/progress_1", "" );
    log.Clear();
    EXPECT_NO_THROW( file.store() );
    auto statements = log.Statements();
    ASSERT_GE( statements.size(), 2u );
    auto failure = statements[statements.size() - 2];
    EXPECT_EQ( failure.level, 40u );
    EXPECT_EQ(
        failure.text.rfind(
            "Failed to write progress.  Path=" + folder / "plain/progress_1" + " Diagnostic:", 0 ),
        0u );
    EXPECT_EQ( statements.back().level, 90u );
    EXPECT_EQ( statements.back().text.rfind(
                   "Progress file store:  BytesRead=0 BytesTotal=0  Started=", 0 ),
               0u );
}

TEST_F( ProgressFileTest, RecentlyModifiedByTheFileTime ) {
    ProgressFile file( folder / "progress_3", "" );
    EXPECT_FALSE( file.IsRecentlyModified( 30 ) );
    file.store();

    struct {
        long age;
        bool recent;
    } const cases[] = { { 10, true }, { 30, false }, { -60, true } };

    for ( auto const& c : cases ) {
        utimbuf times{ std::time( nullptr ) - c.age, std::time( nullptr ) - c.age };
        ASSERT_EQ( utime( file.GetPath().c_str(), &times ), 0 );
        EXPECT_EQ( file.IsRecentlyModified( 30 ), c.recent ) << c.age;
    }
}

TEST_F( ProgressFileTest, UnreadableRecordStartsAfresh ) {
    std::ofstream( folder / "progress_6" ) << "not a progress record";
    CapturedLog log;
    std::unique_ptr<ProgressFile> file;
    ASSERT_NO_THROW( file = std::make_unique<ProgressFile>( folder / "progress_6", "" ) );
    EXPECT_EQ( file->m_data.status, 0u );
    EXPECT_TRUE( log.Contains( "Failed to load progress from " + folder / "progress_6" ) );
}
