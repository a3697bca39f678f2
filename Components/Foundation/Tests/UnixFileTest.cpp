// UnixFileTest.cpp - file sources and sinks.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/StringSink.h"
#include "Foundation/UnixFileSink.h"
#include "Foundation/UnixFileSource.h"

namespace {

// A fresh folder for the test's files, removed with everything in it afterwards.
class UnixFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            ( std::filesystem::temp_directory_path() / "UnixFileTest.XXXXXX" ).string();
        ASSERT_NE( nullptr, mkdtemp( pattern.data() ) );
        m_folder = pattern;
    }

    void TearDown() override {
        UnixFileSink::SetSyncForTesting( nullptr );
        std::filesystem::remove_all( m_folder );
    }

    std::string PathOf( std::string const& name ) const { return ( m_folder / name ).string(); }

    static void WriteFile( std::string const& path, std::string const& content ) {
        std::ofstream( path, std::ios::binary ) << content;
    }

    static std::string ReadFile( std::string const& path ) {
        std::ifstream stream( path, std::ios::binary );
        return std::string( std::istreambuf_iterator<char>( stream ),
                            std::istreambuf_iterator<char>() );
    }

    std::filesystem::path m_folder;
};

class RecordingSink : public OctetSink {
public:
    void Write( Range<std::uint8_t const*> octets ) override {
        writes.emplace_back( octets.begin(), octets.end() );
    }

    void End() override { ended = true; }

    std::vector<std::string> writes;
    bool ended = false;
};

TEST_F( UnixFileTest, SourceReadsSeeksAndMeasures ) {
    std::string const path = PathOf( "data" );
    WriteFile( path, "0123456789" );
    UnixFileSource source( path );
    EXPECT_EQ( 10u, source.GetFileSize() );
    std::uint8_t buffer[4];
    EXPECT_EQ( 4u, source.ReadSome( Range<std::uint8_t*>( buffer, buffer + 4 ) ) );
    EXPECT_EQ( "0123", std::string( buffer, buffer + 4 ) );
    EXPECT_FALSE( source.exhausted );
    // An empty buffer reads nothing and is no sign of the end.
    EXPECT_EQ( 0u, source.ReadSome( Range<std::uint8_t*>( buffer, buffer ) ) );
    EXPECT_FALSE( source.exhausted );

    EXPECT_EQ( 8, source.Seek( 8 ) );
    EXPECT_EQ( 2u, source.ReadSome( Range<std::uint8_t*>( buffer, buffer + 4 ) ) );
    EXPECT_FALSE( source.exhausted );  // only a read of 0 tells the end
    EXPECT_EQ( 0u, source.ReadSome( Range<std::uint8_t*>( buffer, buffer + 4 ) ) );
    EXPECT_TRUE( source.exhausted );
    source.Seek( 0 );
    EXPECT_TRUE( source.exhausted );  // seeking leaves it as it was

    UnixFileSource whole( path );
    StringSink sink;
    whole.Pipe( sink );
    EXPECT_EQ( "0123456789", sink.GetString() );
    EXPECT_THROW( whole.Seek( -1 ), ErrnoException );
}

TEST_F( UnixFileTest, PipeFromAnEmptyFileWritesOneEmptyRangeThenEnds ) {
    std::string const path = PathOf( "empty" );
    WriteFile( path, "" );
    UnixFileSource source( path );
    RecordingSink sink;
    source.Pipe( sink );
    EXPECT_EQ( ( std::vector<std::string>{ "" } ), sink.writes );
    EXPECT_TRUE( sink.ended );
}

TEST_F( UnixFileTest, OpenFailuresNameThePath ) {
    std::string const missing = PathOf( "missing" );

    struct Case {
        std::function<void()> open;
        std::string text;
        int error;
    } const cases[] = {
        { [&] { UnixFileSource{ missing }; }, "Failed to open file \"" + missing + "\"", ENOENT },
        { [&] { UnixFileSink( PathOf( "no/such/folder" ), UnixFileSink::Create ); },
          "Failed to open file \"" + PathOf( "no/such/folder" ) + "\"", ENOENT },
        // A folder cannot be opened for writing.
        { [&] { UnixFileSink( m_folder.string(), UnixFileSink::Append ); },
          "Failed to open file \"" + m_folder.string() + "\"", EISDIR },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        try {
            c.open();
            ADD_FAILURE() << "no exception";
        } catch ( ErrnoException const& e ) {
            EXPECT_EQ( c.error, e.ErrorNumber() );
            EXPECT_EQ( 0u, std::string( e.what() ).find( c.text + ": " ) ) << e.what();
        }
    }
}

TEST_F( UnixFileTest, ReadFailureNamesThePath ) {
    // Reading a folder's descriptor fails with EISDIR.
    UnixFileSource source( m_folder.string() );
    std::uint8_t buffer[4];
    try {
        source.ReadSome( Range<std::uint8_t*>( buffer, buffer + 4 ) );
        FAIL();
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( EISDIR, e.ErrorNumber() );
        EXPECT_EQ(
            0u,
            std::string( e.what() ).find( "Failed to read file \"" + m_folder.string() + "\": " ) );
    }
}

TEST_F( UnixFileTest, CreateStartsEmptyAndAppendKeepsTheContent ) {
    std::string const path = PathOf( "out" );
    WriteFile( path, "old content" );
    {
        UnixFileSink sink( path, UnixFileSink::Create );
        sink.Write( AsOctets( "new" ) );
        sink.Write( EmptyOctetRange() );
        sink.End();
    }
    EXPECT_EQ( "new", ReadFile( path ) );
    {
        UnixFileSink sink( path, UnixFileSink::Append );
        sink.WriteAndEnd( AsOctets( " and more" ) );
    }
    EXPECT_EQ( "new and more", ReadFile( path ) );
}

TEST_F( UnixFileTest, ALinkAtTheSinksPathIsRefusedAndItsTargetUntouched ) {
    std::string const target = PathOf( "target" );
    WriteFile( target, "kept" );
    std::filesystem::create_symlink( target, PathOf( "link" ) );
    for ( UnixFileSink::OpenType const type : { UnixFileSink::Create, UnixFileSink::Append } ) {
        EXPECT_THROW( UnixFileSink( PathOf( "link" ), type ), ErrnoException );
    }
    EXPECT_EQ( "kept", ReadFile( target ) );
}

TEST_F( UnixFileTest, NewFilesGetPermissions0640 ) {
    std::string const path = PathOf( "created" );
    mode_t const mask = umask( 0 );
    UnixFileSink sink( path, UnixFileSink::Append );
    umask( mask );
    struct stat status;
    ASSERT_EQ( 0, stat( path.c_str(), &status ) );
    EXPECT_EQ( 0640u, status.st_mode & 0777 );
    sink.End();
}

int g_syncCalls = 0;
ino_t g_syncedInode = 0;
int g_syncError = 0;

int RecordingSync( int fd ) {
    ++g_syncCalls;
    struct stat status;
    fstat( fd, &status );
    g_syncedInode = status.st_ino;
    if ( g_syncError != 0 ) {
        errno = g_syncError;
        return -1;
    }
    return fsync( fd );
}

TEST_F( UnixFileTest, EndSyncsTheFileBeforeClosingIt ) {
    g_syncCalls = 0;
    g_syncError = 0;
    UnixFileSink::SetSyncForTesting( RecordingSync );
    std::string const path = PathOf( "state" );
    UnixFileSink sink( path, UnixFileSink::Create );
    sink.Write( AsOctets( "state" ) );
    EXPECT_EQ( 0, g_syncCalls );
    sink.End();
    EXPECT_EQ( 1, g_syncCalls );
    struct stat status;
    ASSERT_EQ( 0, stat( path.c_str(), &status ) );
    EXPECT_EQ( status.st_ino, g_syncedInode );
    EXPECT_FALSE( sink.IsOpen() );
    // A second End does nothing; a write after End fails.
    sink.End();
    EXPECT_EQ( 1, g_syncCalls );
    EXPECT_THROW( sink.Write( AsOctets( "x" ) ), ErrnoException );

    // A file dropped without End is closed unsynced.
    {
        UnixFileSink dropped( PathOf( "dropped" ), UnixFileSink::Create );
        dropped.Write( AsOctets( "x" ) );
    }
    EXPECT_EQ( 1, g_syncCalls );
}

TEST_F( UnixFileTest, AFailedSyncIsReportedAndTheFileStaysOpen ) {
    g_syncError = EIO;
    UnixFileSink::SetSyncForTesting( RecordingSync );
    std::string const path = PathOf( "state" );
    UnixFileSink sink( path, UnixFileSink::Create );
    sink.Write( AsOctets( "state" ) );
    try {
        sink.End();
        FAIL();
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( EIO, e.ErrorNumber() );
        EXPECT_EQ( 0u, std::string( e.what() ).find( "Failed to sync file \"" + path + "\": " ) );
    }
    EXPECT_TRUE( sink.IsOpen() );
    g_syncError = 0;
}

TEST_F( UnixFileTest, DevicesThatCannotSyncStillEnd ) {
    UnixFileSink sink( "/dev/null", UnixFileSink::Append );
    sink.WriteAndEnd( AsOctets( "discarded" ) );
    EXPECT_FALSE( sink.IsOpen() );
}

TEST_F( UnixFileTest, WriteFailureNamesThePathAndKeepsTheFileOpen ) {
    if ( access( "/dev/full", W_OK ) != 0 ) {
        GTEST_SKIP() << "no /dev/full";
    }
    UnixFileSink sink( "/dev/full", UnixFileSink::Append );
    try {
        sink.Write( AsOctets( "x" ) );
        FAIL();
    } catch ( ErrnoException const& e ) {
        EXPECT_EQ( ENOSPC, e.ErrorNumber() );
        EXPECT_EQ( 0u, std::string( e.what() ).find( "Failed to write file \"/dev/full\": " ) );
    }
    EXPECT_TRUE( sink.IsOpen() );
}

}  // namespace
