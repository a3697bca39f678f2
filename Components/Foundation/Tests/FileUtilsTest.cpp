// FileUtilsTest.cpp - touching, backups, moves, folder creation and containment of file names.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/Exceptions.h"
#include "Foundation/FileUtilities.h"
#include "Foundation/Tests/TempFolderFixture.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

class FileUtilsTest : public TempFolderTest {
protected:
    static void Write( std::string const& path, std::string const& content ) {
        std::ofstream( path, std::ios::binary ) << content;
    }

    static std::string Read( std::string const& path ) {
        std::ifstream stream( path, std::ios::binary );
        return std::string( std::istreambuf_iterator<char>( stream ),
                            std::istreambuf_iterator<char>() );
    }
};

TEST_F( FileUtilsTest, TouchFileCreatesAMissingFileAndKeepsAnExistingOne ) {
    std::string const created = PathOf( "new" );
    FileUtils::TouchFile( created );
    EXPECT_TRUE( fs::is_regular_file( created ) );
    EXPECT_EQ( 0u, fs::file_size( created ) );

    // Touching never empties a file.
    std::string const existing = PathOf( "state" );
    Write( existing, "content" );
    FileUtils::TouchFile( existing );
    EXPECT_EQ( "content", Read( existing ) );
}

TEST_F( FileUtilsTest, TouchFileThatCannotBeCreatedThrows ) {
    std::string const path = PathOf( "missing/file" );
    try {
        FileUtils::TouchFile( path );
        FAIL() << "no exception";
    } catch ( DetailedException const& e ) {
        EXPECT_EQ( "File " + path + " does not exist", std::string( e.what() ) );
    }
}

TEST_F( FileUtilsTest, RenameFileAsBackupTakesTheFirstFreeNumber ) {
    std::string const file = PathOf( "a.txt" );
    FileUtils::RenameFileAsBackup( file );  // missing: nothing happens
    EXPECT_FALSE( fs::exists( file + ".bak1" ) );

    Write( file, "third" );
    Write( file + ".bak1", "first" );
    Write( file + ".bak2", "second" );
    FileUtils::RenameFileAsBackup( fs::path( file ) );
    EXPECT_FALSE( fs::exists( file ) );
    EXPECT_EQ( "first", Read( file + ".bak1" ) );
    EXPECT_EQ( "second", Read( file + ".bak2" ) );
    EXPECT_EQ( "third", Read( file + ".bak3" ) );

    Write( file, "fourth" );
    FileUtils::RenameFileAsBackup( file );
    EXPECT_EQ( "fourth", Read( file + ".bak4" ) );
}

TEST_F( FileUtilsTest, MoveFilesMovesMatchingFilesIgnoringCase ) {
    std::string const from = PathOf( "from" );
    std::string const to = PathOf( "to/nested" );
    fs::create_directories( from + "/log.txt.d" );
    Write( from + "/Log.TXT", "moved" );
    Write( from + "/log.txt.old", "no whole match" );
    Write( from + "/LOG.txt", "taken" );
    Write( from + "/log.txt.d/log.txt", "in a subfolder" );
    // A matching file whose name is taken in the target stays.
    fs::create_directories( to );
    Write( to + "/LOG.txt", "already there" );

    FileUtils::MoveFiles( from, to, "log\\.txt" );

    EXPECT_EQ( "moved", Read( to + "/Log.TXT" ) );
    EXPECT_FALSE( fs::exists( from + "/Log.TXT" ) );
    EXPECT_EQ( "taken", Read( from + "/LOG.txt" ) );
    EXPECT_EQ( "already there", Read( to + "/LOG.txt" ) );
    EXPECT_TRUE( fs::exists( from + "/log.txt.old" ) );
    EXPECT_TRUE( fs::exists( from + "/log.txt.d/log.txt" ) );
    EXPECT_FALSE( fs::exists( to + "/log.txt.d" ) );
}

TEST_F( FileUtilsTest, MoveFilesFromAMissingFolderDoesNothing ) {
    std::string const to = PathOf( "to" );
    FileUtils::MoveFiles( PathOf( "missing" ), to, ".*" );
    Write( PathOf( "file" ), "" );
    FileUtils::MoveFiles( PathOf( "file" ), to, ".*" );
    EXPECT_FALSE( fs::exists( to ) );
}

TEST_F( FileUtilsTest, EnsureDirectoryExistsCreatesParentsOrLogs ) {
    std::string const nested = PathOf( "a/b/c" );
    EXPECT_EQ( nested, FileUtils::EnsureDirectoryExists( nested ) );
    EXPECT_TRUE( fs::is_directory( nested ) );
    EXPECT_EQ( nested, FileUtils::EnsureDirectoryExists( nested ) );

    Write( PathOf( "plain" ), "" );
    std::string const blocked = PathOf( "plain/sub" );
    CapturedLog log;
    EXPECT_EQ( blocked, FileUtils::EnsureDirectoryExists( blocked ) );
    auto const statements = log.Statements();
    ASSERT_EQ( 1u, statements.size() );
    EXPECT_EQ( 0u, statements[0].level );
    EXPECT_EQ( 0u, statements[0].text.find( "Error creating directory '" + blocked + "': " ) )
        << statements[0].text;
}

TEST_F( FileUtilsTest, IsFileNameBelowDirComparesCanonicalNames ) {
    fs::create_directories( PathOf( "a/b" ) );
    fs::create_directories( PathOf( "a/bc" ) );
    Write( PathOf( "a/b/x" ), "" );
    Write( PathOf( "a/bc/x" ), "" );
    fs::create_symlink( PathOf( "a/b" ), PathOf( "link" ) );

    struct {
        std::string file;
        std::string dir;
        bool below;
    } const cases[] = {
        { PathOf( "a/b" ), PathOf( "a/b" ), true },
        { PathOf( "a/b/x" ), PathOf( "a/b" ), true },
        { PathOf( "a/b/x" ), PathOf( "a/b/" ), true },
        { PathOf( "a/b/../bc/x" ), PathOf( "a/b" ), false },
        { PathOf( "a/bc/x" ), PathOf( "a/b" ), false },  // shares only a name prefix
        { PathOf( "a" ), PathOf( "a/b" ), false },
        { PathOf( "link/x" ), PathOf( "a/b" ), true },
        { PathOf( "a/b/x" ), "/", true },  // the root already ends in a separator
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.file + " in " + c.dir );
        EXPECT_EQ( c.below, FileUtils::IsFileNameBelowDir( c.file, c.dir ) );
    }
    EXPECT_THROW( FileUtils::IsFileNameBelowDir( PathOf( "a/b/missing" ), PathOf( "a" ) ),
                  fs::filesystem_error );
}

// The content is read from where the descriptor stands, across many reads; a descriptor that
// cannot be read names the file.
TEST_F( FileUtilsTest, ReadToEndReadsTheRestOrNamesTheFile ) {
    std::string const path = PathOf( "large" );
    std::string content( 200000, 'x' );
    content[0] = 'a';
    content.back() = 'z';
    Write( path, content );
    int const fd = ::open( path.c_str(), O_RDONLY | O_CLOEXEC );
    ASSERT_GE( fd, 0 );
    ASSERT_EQ( 1, ::lseek( fd, 1, SEEK_SET ) );
    EXPECT_EQ( content.substr( 1 ), FileUtils::ReadToEnd( fd, path ) );
    EXPECT_EQ( "", FileUtils::ReadToEnd( fd, path ) );
    ::close( fd );

    int const folder = ::open( Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC );
    ASSERT_GE( folder, 0 );
    try {
        FileUtils::ReadToEnd( folder, "the folder" );
        ADD_FAILURE() << "no exception";
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( 0u, std::string( e.what() ).find( "Failed to read file \"the folder\"" ) )
            << e.what();
    }
    ::close( folder );
}

}  // namespace
