// PathHelpersTest.cpp - buffers written to files, file ages, expired-file cleaning and settings
// paths.

#include "Foundation/PathHelpers.h"

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/ExecutableInfo.h"
#include "Foundation/ProductNames.h"
#include "Foundation/Tests/TempFolderFixture.h"
#include "Runtime/StopInterface.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

class Stop : public StopInterface {
public:
    bool IsStopped() const override { return stopped; }

    bool stopped = false;
};

class PathHelpersTest : public TempFolderTest {
protected:
    static void Write( std::string const& path, std::string const& content ) {
        std::ofstream( path, std::ios::binary ) << content;
    }

    static std::string Read( std::string const& path ) {
        std::ifstream stream( path, std::ios::binary );
        return std::string( std::istreambuf_iterator<char>( stream ),
                            std::istreambuf_iterator<char>() );
    }

    // A file modified at the POSIX time t.
    void WriteAged( std::string const& name, std::time_t t ) {
        Write( PathOf( name ), name );
        fs::last_write_time( PathOf( name ), t );
    }
};

TEST_F( PathHelpersTest, DataToFileReplacesContentButNeverForNothing ) {
    std::string const path = PathOf( "data" );
    Write( path, "a longer content" );
    DataToFile( std::vector<unsigned char>(), path );
    EXPECT_EQ( "a longer content", Read( path ) );

    std::vector<unsigned char> const three{ 'x', 0, 'z' };
    DataToFile( three, path );
    EXPECT_EQ( std::string( "x\0z", 3 ), Read( path ) );

    DataToFile( Range<unsigned char const*>(), PathOf( "never" ) );
    EXPECT_FALSE( fs::exists( PathOf( "never" ) ) );
    EXPECT_THROW( DataToFile( three, PathOf( "missing/data" ) ), ErrnoException );
}

TEST_F( PathHelpersTest, MostRecentFileTimeIsTheModificationTime ) {
    WriteAged( "file", 1456790400 );
    EXPECT_EQ( Time_t_to_AbsoluteTime( 1456790400 ), GetMostRecentFileTime( PathOf( "file" ) ) );
    EXPECT_THROW( GetMostRecentFileTime( PathOf( "missing" ) ), fs::filesystem_error );
}

TEST_F( PathHelpersTest, CleanFilesOlderThanRemovesOnlyOlderFiles ) {
    std::time_t const cutoff = 1500000000;
    WriteAged( "old", cutoff - 1 );
    WriteAged( "equal", cutoff );  // not strictly older: kept
    WriteAged( "new", cutoff + 1 );
    fs::create_directory( PathOf( "folder" ) );
    fs::last_write_time( PathOf( "folder" ), cutoff - 100 );
    Write( PathOf( "folder/inner" ), "" );
    fs::last_write_time( PathOf( "folder/inner" ), cutoff - 100 );

    CapturedLog log;
    Stop stop;
    EXPECT_EQ( 1u, CleanFilesOlderThan( stop, Folder(), Time_t_to_AbsoluteTime( cutoff ) ) );
    EXPECT_FALSE( fs::exists( PathOf( "old" ) ) );
    EXPECT_TRUE( fs::exists( PathOf( "equal" ) ) );
    EXPECT_TRUE( fs::exists( PathOf( "new" ) ) );
    EXPECT_TRUE( fs::exists( PathOf( "folder/inner" ) ) );
    auto const statements = log.Statements();
    ASSERT_EQ( 1u, statements.size() );
    EXPECT_EQ( 40u, statements[0].level );
    EXPECT_EQ( "Cleaned 1 expired files from " + Folder() + ".\n", statements[0].text );
}

TEST_F( PathHelpersTest, CleanFilesOlderThanLogsFilesItCannotExamine ) {
    fs::create_symlink( PathOf( "nowhere" ), PathOf( "dangling" ) );
    CapturedLog log;
    Stop stop;
    EXPECT_EQ( 0u, CleanFilesOlderThan( stop, Folder(), Time_t_to_AbsoluteTime( 2000000000 ) ) );
    auto const statements = log.Statements();
    ASSERT_EQ( 2u, statements.size() );
    EXPECT_EQ( 40u, statements[0].level );
    EXPECT_EQ( 0u, statements[0].text.find( "Failed to stat export file: " + PathOf( "dangling" ) +
                                            " - " ) )
        << statements[0].text;
    EXPECT_EQ( 80u, statements[1].level );
    EXPECT_EQ( "No expired files in " + Folder() + ".\n", statements[1].text );
}

TEST_F( PathHelpersTest, CleanFilesOlderThanStopsAndSkipsMissingFolders ) {
    WriteAged( "old", 1000 );
    CapturedLog log;
    Stop stop;
    stop.stopped = true;
    EXPECT_EQ( 0u, CleanFilesOlderThan( stop, Folder(), Time_t_to_AbsoluteTime( 2000000000 ) ) );
    EXPECT_TRUE( fs::exists( PathOf( "old" ) ) );
    auto const statements = log.Statements();
    ASSERT_EQ( 1u, statements.size() );
    EXPECT_EQ( 80u, statements[0].level );
    EXPECT_EQ( "No expired files in " + Folder() + ".\n", statements[0].text );

    log.Clear();
    stop.stopped = false;
    EXPECT_EQ( 0u, CleanFilesOlderThan( stop, PathOf( "missing" ),
                                        Time_t_to_AbsoluteTime( 2000000000 ) ) );
    EXPECT_TRUE( log.Statements().empty() );
}

TEST( PathHelpersPathsTest, SettingsFilesLieBesideTheExecutable ) {
    std::string const folder = ExecutableInfo::GetExecutableFolderPath();
    EXPECT_EQ( &GetServerIniPath(), &GetServerKeyPath() );
    EXPECT_EQ( &GetZoneServerIniPath(), &GetZoneServerKeyPath() );
    EXPECT_EQ( &GetZoneServerHubIniPath(), &GetZoneServerHubKeyPath() );
    EXPECT_EQ( "KorvelClient.ini", GetClientKeyPath() );
    EXPECT_EQ( folder + "/Downloader.ini", GetDownloaderKeyPath() );
    EXPECT_EQ( &GetDownloaderKeyPath(), &GetDownloaderKeyPath() );
    EXPECT_EQ( folder + "/KorvelServer_Hub.ini", GetServerSubkeyPath( "Hub" ) );
    EXPECT_EQ( folder + "/Product.ini", GetKorvelProductKeyPath( "Product" ) );
}

}  // namespace
