// DownloadProgressTest.cpp - progress records saved and loaded, with the ".last" fall-back.

#include "Download/DownloadProgress.h"

#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/Exceptions.h"
#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/UnixFileSink.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

class DownloadProgressTest : public ::testing::Test {
protected:
    DownloadProgressTest()
        : m_folder( fs::temp_directory_path() / fs::unique_path( "progress-%%%%-%%%%" ) ) {
        InitializeCryptosystemNoFIPS();  // temporary file names are random
        fs::create_directories( m_folder );
        m_path = ( m_folder / "fetch.progress" ).string();
        m_record.bytesRead = 4096;
        m_record.bytesTotal = 18446744073709551615u;
        m_record.started = StartOfGregorianYear( 2026 );
        m_record.stored = StartOfGregorianYear( 2026 ) + TimeDifference( 61 );
        m_record.status = 200;
        m_record.hash = "sha1 with blanks";
    }

    ~DownloadProgressTest() override { fs::remove_all( m_folder ); }

    static std::string Read( std::string const& path ) {
        std::ifstream file( path, std::ios::binary );
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static void Write( std::string const& path, std::string const& text ) {
        std::ofstream( path, std::ios::binary ) << text;
    }

    static void ExpectEqual( DownloadProgressData const& a, DownloadProgressData const& b ) {
        EXPECT_EQ( a.bytesRead, b.bytesRead );
        EXPECT_EQ( a.bytesTotal, b.bytesTotal );
        EXPECT_EQ( a.started, b.started );
        EXPECT_EQ( a.stored, b.stored );
        EXPECT_EQ( a.status, b.status );
        EXPECT_EQ( a.hash, b.hash );
    }

    fs::path m_folder;
    std::string m_path;
    DownloadProgressData m_record;
};

TEST_F( DownloadProgressTest, NothingStoredGivesTheDefaultRecord ) {
    CapturedLog log;
    EXPECT_FALSE( MaybeGetDownloadProgress( m_path ).Exists() );
    DownloadProgressData const read = GetDownloadProgress( m_path );
    ExpectEqual( DownloadProgressData(), read );
    EXPECT_EQ( StartOfGregorianYear( 2000 ), read.started );
    EXPECT_EQ( StartOfGregorianYear( 2000 ), read.stored );
    EXPECT_TRUE( log.Contains( "GetDownloadProgress: " + m_path +
                               " and .last file do not exist. Cannot get download progress, "
                               "this might be a new download." ) );
}

TEST_F( DownloadProgressTest, SavesThroughATemporaryFileAndReadsBackWithoutCreatingLast ) {
    CapturedLog log;
    SaveDownloadProgress( m_path, m_record );
    EXPECT_TRUE( log.Contains( "Saved progress to " + m_path ) );
    std::string const text = Read( m_path );
    EXPECT_NE( std::string::npos, text.find( "                4096 18446744073709551615 " ) )
        << text;
    EXPECT_NE( std::string::npos, text.find( "       200 " ) ) << text;
    EXPECT_EQ( 1, std::distance( fs::directory_iterator( m_folder ), fs::directory_iterator() ) );

    Potential<DownloadProgressData> const read = MaybeGetDownloadProgress( m_path );
    ASSERT_TRUE( read.Exists() );
    ExpectEqual( m_record, read.Get() );
    EXPECT_TRUE( log.Contains( "Begin load progress from " + m_path ) );
    EXPECT_TRUE( log.Contains( "End load progress from " + m_path ) );
    EXPECT_FALSE( fs::exists( m_path + ".last" ) );
}

int g_syncs = 0;

int CountingSync( int ) {
    ++g_syncs;
    return 0;
}

TEST_F( DownloadProgressTest, AnAdvisoryRecordIsTheSameRecordWithoutSyncs ) {
    UnixFileSink::SetSyncForTesting( &CountingSync );
    RenamingTempFileSink::SetFolderSyncForTesting( &CountingSync );
    g_syncs = 0;
    SaveDownloadProgress( m_path, m_record );
    int const synced = g_syncs;
    std::string const durable = Read( m_path );
    fs::remove( m_path );
    g_syncs = 0;
    SaveDownloadProgress( m_path, m_record, ProgressWrite::Advisory );
    int const advisory = g_syncs;
    UnixFileSink::SetSyncForTesting( nullptr );
    RenamingTempFileSink::SetFolderSyncForTesting( nullptr );
    EXPECT_EQ( 2, synced );  // the file and its folder
    EXPECT_EQ( 0, advisory );
    EXPECT_EQ( durable, Read( m_path ) );
    EXPECT_EQ( 1, std::distance( fs::directory_iterator( m_folder ), fs::directory_iterator() ) );

    // A link at the path is replaced, never written through.
    std::string const elsewhere = ( m_folder / "elsewhere" ).string();
    Write( elsewhere, "kept" );
    fs::remove( m_path );
    fs::create_symlink( elsewhere, m_path );
    SaveDownloadProgress( m_path, m_record, ProgressWrite::Advisory );
    EXPECT_FALSE( fs::is_symlink( m_path ) );
    EXPECT_EQ( "kept", Read( elsewhere ) );
    EXPECT_EQ( durable, Read( m_path ) );
}

TEST_F( DownloadProgressTest, AGoodMainFileRefreshesLast ) {
    DownloadProgressData older = m_record;
    older.bytesRead = 1;
    SaveDownloadProgress( m_path + ".last", older );
    SaveDownloadProgress( m_path, m_record );
    ExpectEqual( m_record, GetDownloadProgress( m_path ) );
    EXPECT_EQ( Read( m_path ), Read( m_path + ".last" ) );
}

TEST_F( DownloadProgressTest, ABadMainFileFallsBackOnLastOrThrowsWithoutIt ) {
    SaveDownloadProgress( m_path, m_record );
    std::string const good = Read( m_path );
    std::string const truncated = good.substr( 0, good.find( "200" ) + 1 );
    std::string const overflowing = good.substr( 0, good.find( "       200" ) ) + "4294967296" +
                                    good.substr( good.find( "       200" ) + 10 );

    for ( std::string const& bad : { truncated, overflowing } ) {
        SCOPED_TRACE( bad );
        fs::remove( m_path + ".last" );
        Write( m_path, bad );
        EXPECT_THROW( GetDownloadProgress( m_path ), std::exception );

        DownloadProgressData older = m_record;
        older.bytesRead = 7;
        SaveDownloadProgress( m_path + ".last", older );
        CapturedLog log;
        ExpectEqual( older, GetDownloadProgress( m_path ) );
        EXPECT_TRUE( log.Contains( "Failed to load progress from " + m_path + " trying " + m_path +
                                   ".last - " ) );
        EXPECT_TRUE( log.Contains( "End load progress from " + m_path + ".last" ) );
        EXPECT_EQ( bad, Read( m_path ) );
    }
}

TEST_F( DownloadProgressTest, OnlyLastGivesItsRecordAndABadLastIsLogged ) {
    SaveDownloadProgress( m_path + ".last", m_record );
    EXPECT_FALSE( MaybeGetDownloadProgress( m_path ).Exists() );
    ExpectEqual( m_record, GetDownloadProgress( m_path ) );

    Write( m_path + ".last", "garbage" );
    CapturedLog log;
    ExpectEqual( DownloadProgressData(), GetDownloadProgress( m_path ) );
    EXPECT_TRUE( log.Contains( "Failed to load progress from " + m_path + ".last - " ) );
}

TEST_F( DownloadProgressTest, ASaveIntoAMissingFolderIsLoggedAndThrown ) {
    fs::path const blocker = m_folder / "file";
    Write( blocker.string(), "" );
    std::string const path = ( blocker / "fetch.progress" ).string();
    CapturedLog log;
    EXPECT_ANY_THROW( SaveDownloadProgress( path, m_record ) );
    EXPECT_TRUE( log.Contains( "Failed to save progress to " + path + " - " ) );
}

TEST( DownloadProgressRecency, FutureRecordsAreRecentAndAgeIsExclusive ) {
    DownloadProgressData record;
    record.stored = AbsoluteTime( 1000 );
    TimeDifference const maxAge( 30 );

    struct {
        double now;
        bool recent;
    } const cases[] = {
        { 999, true }, { 1000, true }, { 1029.5, true }, { 1030, false }, { 5000, false } };

    for ( auto const& c : cases ) {
        EXPECT_EQ( c.recent, record.IsRecent( AbsoluteTime( c.now ), maxAge ) ) << c.now;
    }
}

}  // namespace
