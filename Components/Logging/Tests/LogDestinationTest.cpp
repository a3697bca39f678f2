// LogDestinationTest.cpp - file sets, their limits, the destinations' choice of statements, and
// rolling with its numbering and zipping.

#include "Logging/LogDestination.h"

#include <sys/stat.h>

#include <map>
#include <sstream>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "Foundation/ZipArchive.h"
#include "LogTestSupport.h"
#include "Logging/LogItem.h"
#include "Logging/StreamLogOutput.h"
#include "Runtime/CurrentThread.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

// A destination that takes every statement.
class AllDestination : public LogDestination {
public:
    AllDestination( fs::path const& folder,
                    unsigned rolls,
                    unsigned zips,
                    unsigned bytes = 0,
                    unsigned messages = 0 )
        : LogDestination( folder, "B", rolls, zips, bytes, messages, 100, false ) {}

    bool Matches( LogItem const& ) const override { return true; }
};

Range<std::uint8_t const*> Octets( std::string const& text ) {
    return AsOctets( text );
}

void Write( LogDestination& destination, std::string text, unsigned level = 0 ) {
    LogItem const item( text, level, LogName::General, 1, "", 0 );
    destination.Output( Octets( "P " ), item );
}

class LogDestinationTest : public testing::Test {
protected:
    fs::path File( std::string const& name ) const { return m_folder.GetPath() / name; }

    // Every file of the folder with its content; zipped files by the content of their one entry.
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        for ( auto const& entry : fs::directory_iterator( m_folder.GetPath() ) ) {
            std::string const name = entry.path().filename().string();
            files[name] = ReadFileText( entry.path() );
            if ( name.size() > 4 && name.substr( name.size() - 4 ) == ".zip" &&
                 files[name].substr( 0, 2 ) == "PK" ) {
                TempLogFolder unpacked;
                UnzipFile( entry.path().string(), unpacked.GetPath().string() );
                fs::directory_iterator const only( unpacked.GetPath() );
                files[name] = "zip of " + only->path().filename().string() + ": " +
                              ReadFileText( only->path() );
            }
        }
        return files;
    }

    TempLogFolder m_folder;
};

TEST_F( LogDestinationTest, FilePaths ) {
    AllDestination const destination( m_folder.GetPath(), 3, 2 );
    EXPECT_EQ( File( "B0.txt" ), destination.GetLogFilePath( 0 ) );
    EXPECT_EQ( File( "B3.txt" ), destination.GetLogFilePath( 3 ) );
    EXPECT_EQ( File( "B3.txt" ), destination.GetLogFilePath( 7 ) );
    EXPECT_EQ( File( "B4.txt.zip" ), destination.GetLogFileZipPath( 0 ) );
    EXPECT_EQ( File( "B5.txt.zip" ), destination.GetLogFileZipPath( 1 ) );
    EXPECT_EQ( File( "B5.txt.zip" ), destination.GetLogFileZipPath( 9 ) );

    AllDestination const huge( m_folder.GetPath(), 4294967295u, 4294967295u );
    EXPECT_EQ( File( "B4294967296.txt.zip" ), huge.GetLogFileZipPath( 0 ) );
}

TEST_F( LogDestinationTest, FolderAndBaseNameMustNotBeEmpty ) {
    try {
        AllDestination const destination( "", 1, 1 );
        FAIL();
    } catch ( LogDestination::InvalidLogDestination const& e ) {
        EXPECT_STREQ( "InvalidLogDestination:  Log folder path cannot be empty", e.what() );
    }
    TestLogConfig const config( m_folder.GetPath().string() );
    try {
        NamedLogDestination const destination( LogName::Sql, "", config );
        FAIL();
    } catch ( LogDestination::InvalidLogDestination const& e ) {
        EXPECT_STREQ( "InvalidLogDestination:  Log file base name cannot be empty", e.what() );
    }
}

TEST_F( LogDestinationTest, WritesAppendThroughTheBufferAndCreateFilesWithMode0640 ) {
    mode_t const previousMask = umask( 022 );
    WriteFileText( File( "B0.txt" ), std::string( 500, 'x' ) );
    AllDestination destination( m_folder.GetPath(), 1, 0 );
    // Existing bytes count; existing statements do not.
    EXPECT_EQ( 500u, destination.GetBytesWritten() );
    EXPECT_EQ( 0u, destination.GetMessagesWritten() );

    Write( destination, "one\n" );
    Write( destination, "two\n" );
    EXPECT_EQ( 512u, destination.GetBytesWritten() );
    EXPECT_EQ( 2u, destination.GetMessagesWritten() );
    // Buffered until the stream is closed.
    EXPECT_EQ( 500u, fs::file_size( File( "B0.txt" ) ) );
    destination.CloseLogStream();
    EXPECT_EQ( std::string( 500, 'x' ) + "P one\nP two\n", ReadFileText( File( "B0.txt" ) ) );

    RollLog( destination );
    Write( destination, "three\n" );
    destination.CloseLogStream();

    struct stat status {};

    ASSERT_EQ( 0, stat( File( "B0.txt" ).c_str(), &status ) );
    EXPECT_EQ( 0640u, status.st_mode & 0777 );
    umask( previousMask );
}

TEST_F( LogDestinationTest, ALinkAtTheLogFileIsReplacedNotFollowed ) {
    WriteFileText( File( "victim" ), "kept" );
    for ( std::string const target : { "victim", "nowhere" } ) {
        SCOPED_TRACE( target );
        fs::remove( File( "B0.txt" ) );
        fs::create_symlink( File( target ), File( "B0.txt" ) );
        AllDestination destination( m_folder.GetPath(), 1, 0 );
        Write( destination, "logged\n" );
        destination.CloseLogStream();
        EXPECT_FALSE( fs::is_symlink( File( "B0.txt" ) ) );
        EXPECT_EQ( "P logged\n", ReadFileText( File( "B0.txt" ) ) );
        EXPECT_EQ( "kept", ReadFileText( File( "victim" ) ) );
        EXPECT_FALSE( fs::exists( File( "nowhere" ) ) );
    }
}

TEST_F( LogDestinationTest, ZippedRollsAreMode0640WhateverTheUmask ) {
    AllDestination destination( m_folder.GetPath(), 1, 1 );
    for ( mode_t const mask : { mode_t( 022 ), mode_t( 0 ) } ) {
        SCOPED_TRACE( mask );
        WriteFileText( File( "B0.txt" ), "0" );
        WriteFileText( File( "B1.txt" ), "1" );
        mode_t const previousMask = umask( mask );
        RollLog( destination );
        umask( previousMask );

        struct stat status {};

        ASSERT_EQ( 0, stat( File( "B2.txt.zip" ).c_str(), &status ) );
        EXPECT_EQ( 0640u, status.st_mode & 0777 );
        fs::remove( File( "B2.txt.zip" ) );
    }
}

TEST_F( LogDestinationTest, ShouldRollAtEitherLimit ) {
    struct {
        unsigned bytes;
        unsigned messages;
        unsigned writes;
        bool roll;
    } const cases[] = {
        { 0, 0, 1000, false },  // no limits, never
        { 0, 1, 0, false },    { 0, 1, 1, true },   { 0, 3, 2, false },
        { 0, 3, 3, true },     { 12, 0, 1, false },  // 6 bytes a statement with its prefix
        { 12, 0, 2, true },    { 100, 2, 2, true },  // whichever comes first
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::Message() << c.bytes << " " << c.messages << " " << c.writes );
        fs::remove( File( "B0.txt" ) );
        AllDestination destination( m_folder.GetPath(), 1, 0, c.bytes, c.messages );
        for ( unsigned i = 0; i < c.writes; ++i ) {
            Write( destination, "abc\n" );
        }
        destination.CloseLogStream();
        EXPECT_EQ( c.roll, destination.ShouldRoll() );
    }
}

TEST_F( LogDestinationTest, NamedAndFilteredDestinationsChooseTheirStatements ) {
    TestLogConfig config( m_folder.GetPath().string() );
    config.verbosity = 41;
    config.exclude = false;
    config.rollCount = 3;
    config.sizeInMessages = 5;
    NamedLogDestination const sql( LogName::Sql, "sql", config );
    EXPECT_TRUE( sql.GetExcludeFromMainLog() );
    EXPECT_EQ( 41u, sql.GetVerbosityLevel() );
    EXPECT_EQ( 3u, sql.GetRollCount() );
    EXPECT_EQ( 5u, sql.GetSizeLimitInMessages() );
    EXPECT_EQ( File( "sql0.txt" ), sql.GetLogFilePath( 0 ) );

    RegexFilterLogDestination const audit( "Audit", "ERROR", config );
    EXPECT_FALSE( audit.GetExcludeFromMainLog() );
    EXPECT_EQ( File( "Audit0.txt" ), audit.GetLogFilePath( 0 ) );

    struct {
        char const* text;
        unsigned level;
        LogName log;
        bool toSql;
        bool toAudit;
    } const cases[] = {
        { "select 1\n", 40, LogName::Sql, true, false },
        { "select 1\n", 41, LogName::Sql, false, false },  // verbosity is exclusive
        { "select 1\n", 0, LogName::General, false, false },
        { "then an error occurred\n", 0, LogName::General, false, true },  // anywhere, any case
        { "then an error occurred\n", 0, LogName::Sql, true, true },
        { "all fine\n", 0, LogName::General, false, false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::string text = c.text;
        LogItem const item( text, c.level, c.log, 1, "", 0 );
        EXPECT_EQ( c.toSql, sql.ShouldLog( item ) );
        EXPECT_EQ( c.toAudit, audit.ShouldLog( item ) );
    }

    EXPECT_THROW( RegexFilterLogDestination( "Bad", "([", config ), boost::regex_error );
}

TEST_F( LogDestinationTest, RollShiftsZipsAndRemoves ) {
    struct {
        char const* name;
        unsigned rolls;
        unsigned zips;
        std::map<std::string, std::string> before;
        std::map<std::string, std::string> after;
    } const cases[] = {
        { "full set",
          2,
          2,
          { { "B0.txt", "0" },
            { "B1.txt", "1" },
            { "B2.txt", "2" },
            { "B3.txt.zip", "3" },
            { "B4.txt.zip", "4" } },
          { { "B1.txt", "0" },
            { "B2.txt", "1" },
            { "B3.txt.zip", "zip of B2.txt: 2" },
            { "B4.txt.zip", "3" } } },
        { "a gap stops the shift",
          3,
          0,
          { { "B0.txt", "0" }, { "B2.txt", "2" } },
          { { "B1.txt", "0" }, { "B2.txt", "2" } } },
        { "nothing kept", 0, 0, { { "B0.txt", "0" } }, {} },
        { "nothing plain kept",
          0,
          2,
          { { "B0.txt", "0" } },
          { { "B1.txt.zip", "zip of B0.txt: 0" } } },
        { "no current file", 2, 2, { { "B1.txt", "1" } }, { { "B1.txt", "1" } } },
        { "one zip replaces the other",
          1,
          1,
          { { "B0.txt", "0" }, { "B1.txt", "1" }, { "B2.txt.zip", "2" } },
          { { "B1.txt", "0" }, { "B2.txt.zip", "zip of B1.txt: 1" } } },
        { "first roll", 9, 10, { { "B0.txt", "0" } }, { { "B1.txt", "0" } } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        fs::remove_all( m_folder.GetPath() );
        fs::create_directories( m_folder.GetPath() );
        for ( auto const& [name, content] : c.before ) {
            WriteFileText( File( name ), content );
        }
        CapturedLog log;
        AllDestination destination( m_folder.GetPath(), c.rolls, c.zips, 0, 1 );
        RollLog( destination );
        EXPECT_EQ( c.after, Files() );
        EXPECT_EQ( "", log.AllText() );
        EXPECT_EQ( 0u, destination.GetBytesWritten() );
    }
}

TEST_F( LogDestinationTest, RenameAndRemoveFailuresAreLoggedAndTheRollGoesOn ) {
    WriteFileText( File( "B0.txt" ), "0" );
    WriteFileText( File( "B1.txt" ), "1" );
    // The last plain file is a folder that is not empty: it can be neither removed nor replaced.
    fs::create_directories( File( "B2.txt" ) / "inside" );
    CapturedLog log;
    AllDestination destination( m_folder.GetPath(), 2, 0, 0, 1 );
    RollLog( destination );

    auto const statements = log.Statements();
    ASSERT_EQ( 2u, statements.size() );
    EXPECT_EQ( 10u, statements[0].level );
    EXPECT_EQ( 0u, statements[0].text.find( "Unable to remove log file '" +
                                            File( "B2.txt" ).string() + "': " ) );
    EXPECT_EQ( 0u, statements[1].text.find( "Unable to rename log file '" +
                                            File( "B1.txt.next" ).string() + "' to '" +
                                            File( "B2.txt" ).string() + "': " ) );
    EXPECT_EQ( '\n', statements[1].text.back() );
    EXPECT_EQ( "0", ReadFileText( File( "B1.txt" ) ) );
    EXPECT_EQ( "1", ReadFileText( File( "B1.txt.next" ) ) );
    EXPECT_FALSE( fs::exists( File( "B0.txt" ) ) );
}

TEST_F( LogDestinationTest, AFailedRollIsReportedOnceAndOthersStillRoll ) {
    WriteFileText( File( "B0.txt" ), "0" );
    // The archive to be made is a folder that cannot be removed: zipping fails.
    fs::create_directories( File( "B1.txt.zip" ) / "inside" );
    fs::create_directories( File( "other" ) );
    WriteFileText( File( "other" ) / "B0.txt", "other" );

    CapturedLog log;
    std::vector<std::shared_ptr<LogDestination>> const destinations{
        std::make_shared<AllDestination>( m_folder.GetPath(), 0, 1, 0, 1 ),
        std::make_shared<AllDestination>( File( "other" ), 1, 0, 0, 1 ),
    };
    Write( *destinations[0], "more\n" );
    Write( *destinations[1], "more\n" );
    MaybeRollLogs( destinations );
    // The text of an exception without words is its type's name.
    EXPECT_TRUE( log.Contains( "Unable to roll log file '" + File( "B0.txt" ).string() +
                               "': " + FailedToCreateZipFile().what() + "\n" ) )
        << log.AllText();
    // The failed destination keeps its counts and tries again; the other one rolled.
    EXPECT_TRUE( destinations[0]->ShouldRoll() );
    EXPECT_TRUE( fs::exists( File( "other" ) / "B1.txt" ) );

    log.Clear();
    MaybeRollLogs( destinations );
    EXPECT_FALSE( log.Contains( "Unable to roll" ) );

    // Once it rolls again, a new failure is reported anew.
    fs::remove_all( File( "B1.txt.zip" ) );
    MaybeRollLogs( destinations );
    EXPECT_FALSE( destinations[0]->ShouldRoll() );
    EXPECT_TRUE( fs::exists( File( "B1.txt.zip" ) ) );
}

// Each statement becomes one record: a final line end is added unless the text has one.
TEST( StreamLogOutputTest, WritesThePrefixAndTheTextAsOneRecord ) {
    char id[8];
    snprintf( id, sizeof id, "%06u", KorvelGetCurrentThreadId() % 1000000 );
    std::string const prefix =
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\[40:)" + std::string( id ) + R"(:\] )";
    struct {
        std::string text;
        std::string written;
    } const cases[] = {
        { "first\nsecond", "first\nsecond\n" },
        { "ended\n", "ended\n" },
        { "", "\n" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::ostringstream stream;
        StreamLogOutput output( stream );
        std::string text = c.text;
        output.Output( text, 140, LogName::Sql );
        ASSERT_GE( stream.str().size(), c.written.size() ) << stream.str();
        EXPECT_EQ( c.written, stream.str().substr( stream.str().size() - c.written.size() ) );
        EXPECT_TRUE( boost::regex_match( stream.str().substr( 0, stream.str().size() -
                                                                     c.written.size() ),
                                         boost::regex( prefix ) ) )
            << stream.str();
    }
}

}  // namespace
