// TempFilesTest.cpp - temporary folders and files, the prefix sweep and the renaming sink.

#include "Foundation/TempFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/StringUtilities.h"
#include "Foundation/Tests/TempFolderFixture.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

bool Exists( std::string const& path ) {
    return fs::exists( fs::symlink_status( path ) );
}

// prefix followed by 24 lower-case hex digits.
bool IsRandomName( std::string const& name, std::string const& prefix ) {
    return name.size() == prefix.size() + 24 && name.compare( 0, prefix.size(), prefix ) == 0 &&
           name.find_first_not_of( "0123456789abcdef", prefix.size() ) == std::string::npos;
}

class TempFilesTest : public TempFolderTest {};

TEST_F( TempFilesTest, TempDirsAreUniqueAndRemovedWithTheirContent ) {
    std::string path;
    {
        ScopedTempDir dir( PathOf( "missing/parent" ) );
        path = dir.GetPath().string();
        EXPECT_TRUE( fs::is_directory( path ) );
        EXPECT_EQ( PathOf( "missing/parent" ), dir.GetPath().parent_path().string() );
        EXPECT_TRUE( IsRandomName( dir.GetPath().filename().string(), "ScopedTempDir-" ) );
        std::string const name = dir.GenerateUniqueFilename();
        EXPECT_EQ( path, fs::path( name ).parent_path().string() );
        EXPECT_TRUE( IsRandomName( fs::path( name ).filename().string(), "" ) );
        EXPECT_FALSE( Exists( name ) );
        EXPECT_NE( name, dir.GenerateUniqueFilename() );
        StringToFile( std::string( "x" ), fs::path( name ) );
        StringToFile( std::string( "y" ), fs::path( path + "/sub/deeper/file" ) );
    }
    EXPECT_FALSE( Exists( path ) );

    ScopedTempDir inSystemTemp;
    EXPECT_EQ( fs::temp_directory_path(), inSystemTemp.GetPath().parent_path() );
    EXPECT_NE( ScopedTempDir().GetPath(), inSystemTemp.GetPath() );
}

TEST_F( TempFilesTest, CreateNewMakesTheFolderButNotTheFile ) {
    CapturedLog log;
    std::string const folder = PathOf( "new/folder" );
    std::string path;
    {
        ScopedTempFile file( folder, ScopedTempFile::CreateNew() );
        path = file.path;
        EXPECT_EQ( folder, fs::path( path ).parent_path().string() );
        EXPECT_TRUE( IsRandomName( fs::path( path ).filename().string(), "korvel-temp-" ) );
        EXPECT_TRUE( fs::is_directory( folder ) );
        EXPECT_FALSE( Exists( path ) );
    }
    EXPECT_TRUE( fs::is_directory( folder ) );
    EXPECT_EQ( "", log.AllText() );

    {
        ScopedTempFile file( folder, ScopedTempFile::CreateNew() );
        StringToFile( std::string( "content" ), fs::path( file.path ) );
        path = file.path;
    }
    EXPECT_FALSE( Exists( path ) );
    EXPECT_EQ( "", log.AllText() );
}

TEST_F( TempFilesTest, CreateNewRefusesAFile ) {
    CapturedLog log;
    std::string const notAFolder = PathOf( "plain" );
    StringToFile( std::string( "x" ), fs::path( notAFolder ) );
    EXPECT_THROW( ScopedTempFile( notAFolder, ScopedTempFile::CreateNew() ),
                  ScopedTempFileExpectedDirectory );
    EXPECT_EQ( "Path exists but is not a directory: " + notAFolder + "\n", log.AllText() );
    EXPECT_EQ( 0u, log.Statements().at( 0 ).level );
    // Below a file nothing can be made: the file system's error.
    EXPECT_THROW( ScopedTempFile( notAFolder + "/sub", ScopedTempFile::CreateNew() ),
                  fs::filesystem_error );
}

TEST_F( TempFilesTest, UseExistingRemovesWhateverIsThereAndLogsWhatItCannot ) {
    std::string const file = PathOf( "existing" );
    StringToFile( std::string( "x" ), fs::path( file ) );
    { ScopedTempFile temp( file, ScopedTempFile::UseExisting() ); }
    EXPECT_FALSE( Exists( file ) );

    // A dangling link is an entry too.
    std::string const link = PathOf( "link" );
    ASSERT_EQ( 0, symlink( PathOf( "nowhere" ).c_str(), link.c_str() ) );
    { ScopedTempFile temp( link, ScopedTempFile::UseExisting() ); }
    EXPECT_FALSE( Exists( link ) );

    CapturedLog log;
    std::string const folder = PathOf( "full" );
    StringToFile( std::string( "x" ), fs::path( folder + "/inside" ) );
    EXPECT_NO_THROW( { ScopedTempFile temp( folder, ScopedTempFile::UseExisting() ); } );
    EXPECT_TRUE( Exists( folder + "/inside" ) );
    EXPECT_EQ( 0u, log.AllText().find( "Error removing temp file: " + folder + ": " ) )
        << log.AllText();
}

TEST_F( TempFilesTest, TempFileSetRemovesItsFilesAndKeepsNoFailedOne ) {
    std::string const first = PathOf( "one" );
    std::string const second = PathOf( "made/two" );
    {
        ScopedTempFiles files;
        files.StringToFile( "1", first );
        files.StringToFile( "2", second );
        EXPECT_EQ( "1", FileToString( first ) );
        EXPECT_EQ( "2", FileToString( second ) );
        // The folder exists but is not writable as a file: nothing stays behind.
        EXPECT_THROW( files.StringToFile( "3", Folder() ), std::exception );
        EXPECT_TRUE( fs::is_directory( Folder() ) );
    }
    EXPECT_FALSE( Exists( first ) );
    EXPECT_FALSE( Exists( second ) );
    EXPECT_TRUE( fs::is_directory( PathOf( "made" ) ) );
}

TEST_F( TempFilesTest, DeleteFilesWithPrefixSweepsOneFolder ) {
    for ( char const* name :
          { "TempUnix_a", "TempUnix_b/inner", "TempUnix_", "tempunix_c", "Other" } ) {
        StringToFile( std::string( "x" ), fs::path( PathOf( name ) ) );
    }
    fs::create_directory( PathOf( "TempUnix_empty" ) );
    {
        CapturedLog log;
        DeleteFilesWithPrefix( Folder(), "TempUnix_" );
        EXPECT_FALSE( Exists( PathOf( "TempUnix_a" ) ) );
        EXPECT_FALSE( Exists( PathOf( "TempUnix_" ) ) );
        EXPECT_FALSE( Exists( PathOf( "TempUnix_empty" ) ) );
        EXPECT_TRUE( Exists( PathOf( "tempunix_c" ) ) );  // case-sensitive
        EXPECT_TRUE( Exists( PathOf( "Other" ) ) );
        // A folder with content is logged and kept.
        EXPECT_TRUE( Exists( PathOf( "TempUnix_b/inner" ) ) );
        ASSERT_EQ( 1u, log.Statements().size() );
        EXPECT_EQ( 0u, log.AllText().find( "Failed to delete " + PathOf( "TempUnix_b" ) + ": " ) )
            << log.AllText();
    }
    {
        CapturedLog log;
        DeleteFilesWithPrefix( Folder(), "" );
        EXPECT_FALSE( Exists( PathOf( "Other" ) ) );
        EXPECT_TRUE( Exists( PathOf( "TempUnix_b/inner" ) ) );
        DeleteFilesWithPrefix( PathOf( "missing" ), "" );
        DeleteFilesWithPrefix( PathOf( "TempUnix_b/inner" ), "" );
        EXPECT_TRUE( Exists( PathOf( "TempUnix_b/inner" ) ) );
        EXPECT_EQ( 1u, log.Statements().size() );
    }
}

TEST_F( TempFilesTest, DeleteFilesWithPrefixLogsAnUnreadableFolder ) {
    if ( geteuid() == 0 ) {
        GTEST_SKIP() << "root reads every folder";
    }
    std::string const locked = PathOf( "locked" );
    StringToFile( std::string( "x" ), fs::path( locked + "/TempUnix_a" ) );
    ASSERT_EQ( 0, chmod( locked.c_str(), 0 ) );
    CapturedLog log;
    EXPECT_NO_THROW( DeleteFilesWithPrefix( locked, "TempUnix_" ) );
    chmod( locked.c_str(), 0700 );
    EXPECT_EQ( 0u, log.AllText().find( "Failed to delete files in " + locked + ": " ) )
        << log.AllText();
    EXPECT_TRUE( Exists( locked + "/TempUnix_a" ) );
}

// The sink's file operations, recorded in order through the two sync hooks.
std::vector<std::string>* g_events = nullptr;
std::string g_target;

int RecordFileSync( int fd ) {
    g_events->push_back( "file sync, target " +
                         ( Exists( g_target ) ? FileToString( g_target ) : "missing" ) );
    return fsync( fd );
}

int RecordFolderSync( int fd ) {
    struct stat status;
    fstat( fd, &status );
    g_events->push_back( std::string( S_ISDIR( status.st_mode ) ? "folder" : "other" ) +
                         " sync, target " + FileToString( g_target ) );
    return fsync( fd );
}

int FailFolderSync( int ) {
    errno = EIO;
    return -1;
}

class RenamingTempFileSinkTest : public TempFolderTest {
protected:
    RenamingTempFileSinkTest() {
        g_events = &m_events;
        g_target = PathOf( "state" );
        UnixFileSink::SetSyncForTesting( &RecordFileSync );
        RenamingTempFileSink::SetFolderSyncForTesting( &RecordFolderSync );
    }

    ~RenamingTempFileSinkTest() override {
        UnixFileSink::SetSyncForTesting( nullptr );
        RenamingTempFileSink::SetFolderSyncForTesting( nullptr );
        g_events = nullptr;
    }

    std::vector<std::string> m_events;
};

// The new content must be on disk before the rename and the rename before End returns, or a
// power loss can leave the state file empty or old after the writer reported success.
TEST_F( RenamingTempFileSinkTest, ReplacesTheTargetDurablyOnEnd ) {
    std::string const target = PathOf( "state" );
    StringToFile( std::string( "old" ), fs::path( target ) );
    m_events.clear();
    RenamingTempFileSink sink( target );
    std::string const temp = sink.GetTempPath();
    EXPECT_EQ( Folder(), fs::path( temp ).parent_path().string() );
    EXPECT_TRUE( IsRandomName( fs::path( temp ).filename().string(), "korvel-temp-" ) );
    sink.Write( AsOctets( std::string( "new " ) ) );
    sink.Write( AsOctets( std::string( "content" ) ) );
    EXPECT_EQ( "old", FileToString( target ) );
    EXPECT_EQ( "new content", FileToString( temp ) );
    sink.End();
    EXPECT_EQ( "new content", FileToString( target ) );
    EXPECT_FALSE( Exists( temp ) );
    EXPECT_EQ(
        ( std::vector<std::string>{ "file sync, target old", "folder sync, target new content" } ),
        m_events );

    // Ended: a second End fails in the rename, a write in the closed file.
    EXPECT_THROW( sink.End(), fs::filesystem_error );
    EXPECT_THROW( sink.Write( AsOctets( std::string( "x" ) ) ), ErrnoException );
    EXPECT_EQ( "new content", FileToString( target ) );
}

TEST_F( RenamingTempFileSinkTest, LeavesTheTargetAloneWhenNotEnded ) {
    std::string const target = PathOf( "state" );
    StringToFile( std::string( "old" ), fs::path( target ) );
    std::string temp;
    {
        RenamingTempFileSink sink( target );
        temp = sink.GetTempPath();
        sink.Write( AsOctets( std::string( "half" ) ) );
    }
    EXPECT_EQ( "old", FileToString( target ) );
    EXPECT_FALSE( Exists( temp ) );
    EXPECT_EQ( 1u, std::distance( fs::directory_iterator( Folder() ), fs::directory_iterator() ) );
}

TEST_F( RenamingTempFileSinkTest, CreatesAMissingTargetAndItsFolder ) {
    std::string const target = PathOf( "sub/dir/state" );
    g_target = target;
    RenamingTempFileSink sink( target );
    sink.WriteAndEnd( AsOctets( std::string( "first" ) ) );
    EXPECT_EQ( "first", FileToString( target ) );
    EXPECT_EQ(
        ( std::vector<std::string>{ "file sync, target missing", "folder sync, target first" } ),
        m_events );
}

TEST_F( RenamingTempFileSinkTest, TakesTheCallersTempFile ) {
    std::string const target = PathOf( "state" );
    std::string const chosen = PathOf( "chosen.tmp" );
    RenamingTempFileSink sink( target,
                               Owned<ScopedTempFile*, DisposeByDeleting>(
                                   new ScopedTempFile( chosen, ScopedTempFile::UseExisting() ) ) );
    EXPECT_EQ( chosen, sink.GetTempPath() );
    sink.WriteAndEnd( AsOctets( std::string( "via chosen" ) ) );
    EXPECT_EQ( "via chosen", FileToString( target ) );
    EXPECT_FALSE( Exists( chosen ) );
}

TEST_F( RenamingTempFileSinkTest, AFailedFolderSyncIsReported ) {
    RenamingTempFileSink::SetFolderSyncForTesting( &FailFolderSync );
    RenamingTempFileSink sink( PathOf( "state" ) );
    try {
        sink.WriteAndEnd( AsOctets( std::string( "x" ) ) );
        ADD_FAILURE() << "expected the folder sync to fail";
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( EIO, e.ErrorNumber() );
        EXPECT_EQ( 0u,
                   std::string( e.what() ).find( "Failed to sync folder \"" + Folder() + "\"" ) )
            << e.what();
    }
}

TEST_F( RenamingTempFileSinkTest, RejectsATargetWithoutFolderAndANullTempFile ) {
    EXPECT_ASSERTION_FAILURE( RenamingTempFileSink( "state" ), "path.has_parent_path()" );
    EXPECT_ASSERTION_FAILURE(
        RenamingTempFileSink( PathOf( "state" ), Owned<ScopedTempFile*, DisposeByDeleting>() ),
        "tempFile.Get() != nullptr" );
}

}  // namespace
