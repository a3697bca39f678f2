// BufferedLogOutputTest.cpp - the queued output: routing to the named, main and extra logs, the
// line prefix in the files, dropping when full, the buffer filter, rolling through passes and the
// last pass at shut-down.

#include "Logging/BufferedLogOutput.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "Foundation/ZipArchive.h"
#include "LogTestSupport.h"
#include "Logging/LogDestination.h"
#include "Logging/LogItem.h"
#include "Runtime/CurrentThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/ThreadNames.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

// A one-shot event between two threads.
class Event {
public:
    void Set() {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_set = true;
        m_condition.notify_all();
    }

    void Wait() {
        std::unique_lock<std::mutex> lock( m_mutex );
        m_condition.wait( lock, [this] { return m_set; } );
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_set = false;
};

// Takes nothing, but holds the serialising thread inside its pass when it is offered a statement
// saying "hold", until released: statements logged meanwhile wait in the queue.
class HoldingDestination : public LogDestination {
public:
    explicit HoldingDestination( fs::path const& folder )
        : LogDestination( folder, "holding", 1, 0, 0, 0, 1000, false ) {}

    bool Matches( LogItem const& item ) const override {
        if ( item.text == "hold\n" ) {
            entered.Set();
            released.Wait();
        }
        return false;
    }

    mutable Event entered;
    mutable Event released;
};

class BufferedLogOutputTest : public testing::Test {
protected:
    BufferedLogOutputTest() : m_config( m_folder.GetPath().string() ) {}

    fs::path File( std::string const& name ) const { return m_folder.GetPath() / name; }

    // The texts of a file's lines, without their prefixes.
    std::vector<std::string> Texts( std::string const& name ) const {
        std::vector<std::string> texts;
        for ( auto const& line : ReadLines( File( name ) ) ) {
            texts.push_back( AfterPrefix( line ) );
        }
        return texts;
    }

    static void Log( BufferedLogOutput& output,
                     std::string text,
                     unsigned level = 0,
                     LogName log = LogName::General ) {
        output.Output( text, level, log );
    }

    Posix::ThreadModel m_threads;
    TempLogFolder m_folder;
    TestLogConfig m_config;
};

using Lines = std::vector<std::string>;

TEST_F( BufferedLogOutputTest, LinesCarryTimeLevelThreadIdAndName ) {
    unsigned writerId = 0;
    {
        ScopedThreshold threshold( 50 );
        ScopedBufferedLogOutput output( m_threads, m_config );
        std::thread( [&] {
            RegisterThreadName( "Writer" );
            writerId = KorvelGetCurrentThreadId();
            KORVEL_LOG( 40, "named " << 7 << std::endl );
        } ).join();
        std::thread( [] {
            RegisterThreadName( std::string( 300, 'n' ) );
            KORVEL_LOG( 5, "long name\n" );
        } ).join();
    }
    Lines const lines = ReadLines( File( "log0.txt" ) );
    ASSERT_EQ( 2u, lines.size() );
    char id[8];
    snprintf( id, sizeof id, "%06u", writerId % 1000000 );
    EXPECT_TRUE( boost::regex_match(
        lines[0], boost::regex( R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\[40:)" +
                                std::string( id ) + R"(:Writer\] named 7)" ) ) )
        << lines[0];
    // The name is cut to 218 bytes.
    EXPECT_EQ( "[05:", lines[1].substr( 24, 4 ) );
    EXPECT_EQ( std::string( 218, 'n' ) + "] long name", lines[1].substr( 35 ) );
}

TEST_F( BufferedLogOutputTest, RoutesByNamedLogLevelAndFilter ) {
    m_config.verbosity = 41;
    TestLogConfig extra = m_config;
    extra.verbosity = 81;
    auto audit = std::make_shared<RegexFilterLogDestination>( "audit", "AUDIT", extra );
    extra.exclude = true;
    auto alarms = std::make_shared<RegexFilterLogDestination>( "alarms", "alarm", extra );
    m_config.destinations = { audit, alarms };
    m_config.namedLogs.erase( LogName::Ldap );
    {
        BufferedLogOutput output( m_threads, m_config );
        Log( output, "general 0\n" );
        Log( output, "general 40\n", 40 );
        Log( output, "general 41\n", 41 );
        Log( output, "auth 0\n", 0, LogName::Auth );
        Log( output, "auth 80\n", 80, LogName::Auth );
        Log( output, "sql 5\n", 5, LogName::Sql );
        // No destination of its own: falls back to the main log under the main verbosity.
        Log( output, "ldap 5\n", 5, LogName::Ldap );
        Log( output, "ldap 60\n", 60, LogName::Ldap );
        // Extra destinations take copies; the main log still takes what is below its verbosity.
        Log( output, "audit 60\n", 60 );
        Log( output, "audit 10\n", 10 );
        // An excluding extra destination keeps a named log without its own file out of the main
        // log.
        Log( output, "ldap alarm\n", 5, LogName::Ldap );
        Log( output, "general alarm\n", 5 );
        Log( output, "sql alarm audit\n", 5, LogName::Sql );
        Log( output, "unknown log\n", 5, static_cast<LogName>( 42 ) );
    }
    EXPECT_EQ( ( Lines{ "general 0", "general 40", "ldap 5", "audit 10", "general alarm",
                        "unknown log" } ),
               Texts( "log0.txt" ) );
    EXPECT_EQ( ( Lines{ "auth 0" } ), Texts( "auth0.txt" ) );
    EXPECT_EQ( ( Lines{ "sql 5", "sql alarm audit" } ), Texts( "sql0.txt" ) );
    EXPECT_EQ( ( Lines{ "audit 60", "audit 10", "sql alarm audit" } ), Texts( "audit0.txt" ) );
    EXPECT_EQ( ( Lines{ "ldap alarm", "general alarm", "sql alarm audit" } ),
               Texts( "alarms0.txt" ) );
    EXPECT_FALSE( fs::exists( File( "ldap0.txt" ) ) );
    EXPECT_FALSE( fs::exists( File( "rbac0.txt" ) ) );
}

// Statements made with and without a final line end: every record in every file is one line that
// starts with its prefix, and none is followed by an empty line.
TEST_F( BufferedLogOutputTest, EveryRecordIsOneLine ) {
    ScopedThreshold threshold( 50 );
    {
        ScopedBufferedLogOutput output( m_threads, m_config );
        KORVEL_LOG( 0, "no line end " << 1 );
        KORVEL_LOG( 0, "with endl " << 2 << std::endl );
        KORVEL_LOG( 0, "" );
        KORVEL_LOG( 0, "two lines\nof one statement" );
        KORVEL_LOG_TO( 0, LogName::Sql, 0, "sql without line end" );
        KORVEL_LOG_TO( 0, LogName::Sql, 0, "sql with line end\n" );
    }
    std::string const main = ReadFileText( File( "log0.txt" ) );
    boost::regex const record( R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\[00:\d{6}:[^\]]*\] )" );
    EXPECT_EQ( ( Lines{ "no line end 1", "with endl 2", "", "two lines", "of one statement" } ),
               Texts( "log0.txt" ) );
    Lines const lines = ReadLines( File( "log0.txt" ) );
    for ( std::size_t i : { 0, 1, 2, 3 } ) {
        EXPECT_TRUE( boost::regex_search( lines[i], record, boost::match_continuous ) ) << lines[i];
    }
    EXPECT_EQ( '\n', main.back() );
    EXPECT_EQ( ( Lines{ "sql without line end", "sql with line end" } ), Texts( "sql0.txt" ) );
    EXPECT_EQ( '\n', ReadFileText( File( "sql0.txt" ) ).back() );
}

TEST_F( BufferedLogOutputTest, ElevenNamedLogsHaveTheirOwnFiles ) {
    m_config.fileName = "";
    {
        BufferedLogOutput output( m_threads, m_config );
        for ( unsigned log = 0; log <= 10; ++log ) {
            Log( output, "to " + std::to_string( log ) + "\n", 0, static_cast<LogName>( log ) );
        }
    }
    std::map<std::string, Lines> expected;
    for ( auto const& [log, baseName] : MakeGlobalNamedLogsMap() ) {
        expected[baseName + "0.txt"] = { "to " + std::to_string( static_cast<unsigned>( log ) ) };
    }
    // An empty main file name means "log".
    ASSERT_EQ( 1u, expected.count( "log0.txt" ) );
    std::map<std::string, Lines> actual;
    for ( auto const& entry : fs::directory_iterator( m_folder.GetPath() ) ) {
        actual[entry.path().filename().string()] = Texts( entry.path().filename().string() );
    }
    EXPECT_EQ( expected, actual );
    EXPECT_EQ( "sensor-history0.txt", File( "sensor-history0.txt" ).filename().string() );
}

TEST_F( BufferedLogOutputTest, FullQueueDropsCountsAndReportsFirst ) {
    auto holding = std::make_shared<HoldingDestination>( m_folder.GetPath() );
    m_config.destinations = { holding };
    {
        BufferedLogOutput output( m_threads, m_config );
        Log( output, "hold\n" );
        holding->entered.Wait();
        // The pass under way has taken the queue; three more wait behind it.
        output.SetBufferSize( 2 );
        EXPECT_EQ( 2u, output.GetBufferSize() );
        Log( output, "one\n" );
        Log( output, "two\n" );
        std::string third = "three\n";
        output.Output( third, 0, LogName::General );
        // A dropped statement's text is left to its writer.
        EXPECT_EQ( "three\n", third );
        EXPECT_EQ( 1u, output.GetDroppedTotal() );
        holding->released.Set();
    }
    Lines const lines = ReadLines( File( "log0.txt" ) );
    ASSERT_EQ( 4u, lines.size() );
    EXPECT_EQ( "hold", AfterPrefix( lines[0] ) );
    EXPECT_TRUE( boost::regex_match(
        lines[1], boost::regex( R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\[00:000000:\] )"
                                R"(DroppedLogMessages, dropCount==1)" ) ) )
        << lines[1];
    EXPECT_EQ( "one", AfterPrefix( lines[2] ) );
    EXPECT_EQ( "two", AfterPrefix( lines[3] ) );
}

TEST_F( BufferedLogOutputTest, BufferFilterMustMatchTheWholeText ) {
    struct {
        char const* filter;
        char const* text;
        bool written;
    } const cases[] = {
        { "needle", "hay needle hay\n", false },
        // The final line feed is part of the text.
        { "needle", "needle\n", false },
        { "needle\n", "needle\n", true },
        // The dot matches line feeds; letter case does not count.
        { ".*needle.*", "hay\nNEEDLE\nhay\n", true },
        { ".*needle.*", "hay only\n", false },
        { "", "anything\n", true },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        fs::remove( File( "log0.txt" ) );
        {
            BufferedLogOutput output( m_threads, m_config );
            EXPECT_TRUE( output.SetBufferFilterString( c.filter ) );
            EXPECT_EQ( c.filter, output.GetBufferFilterString() );
            Log( output, c.text );
        }
        EXPECT_EQ( c.written, fs::exists( File( "log0.txt" ) ) );
    }
}

TEST_F( BufferedLogOutputTest, ContinuousLogFilterIsOnlyKept ) {
    BufferedLogOutput output( m_threads, m_config );
    output.SetContinuousLogFilterString( "nothing matches this" );
    EXPECT_EQ( "nothing matches this", output.GetContinuousLogFilterString() );
    EXPECT_EQ( "", output.GetBufferFilterString() );
    EXPECT_EQ( 100000u, output.GetBufferSize() );
}

TEST_F( BufferedLogOutputTest, AnInvalidBufferFilterIsRejectedAndTheOldOneStays ) {
    {
        BufferedLogOutput output( m_threads, m_config );
        EXPECT_TRUE( output.SetBufferFilterString( ".*keep.*" ) );
        EXPECT_FALSE( output.SetBufferFilterString( "([" ) );
        EXPECT_EQ( ".*keep.*", output.GetBufferFilterString() );
        Log( output, "keep this\n" );
        Log( output, "lose this\n" );
        Log( output, "keep that\n" );
    }
    Lines const texts = Texts( "log0.txt" );
    ASSERT_EQ( 3u, texts.size() ) << ReadFileText( File( "log0.txt" ) );
    EXPECT_EQ( 0u, texts[0].find( "InvalidLogBufferFilter: rejected '([', keeping '.*keep.*': " ) )
        << texts[0];
    EXPECT_EQ( "keep this", texts[1] );
    EXPECT_EQ( "keep that", texts[2] );
}

TEST_F( BufferedLogOutputTest, NothingIsLostAtShutDown ) {
    constexpr unsigned THREADS = 4;
    constexpr unsigned PER_THREAD = 5000;
    std::string const padding( 80, '.' );
    {
        ScopedThreshold threshold( 50 );
        ScopedBufferedLogOutput output( m_threads, m_config );
        std::vector<std::thread> writers;
        for ( unsigned t = 0; t < THREADS; ++t ) {
            writers.emplace_back( [t, &padding] {
                for ( unsigned i = 0; i < PER_THREAD; ++i ) {
                    KORVEL_LOG( 40, t << " " << i << " " << padding << std::endl );
                }
            } );
        }
        for ( auto& writer : writers ) {
            writer.join();
        }
        EXPECT_EQ( 0u, output.GetOutput().GetDroppedTotal() );
    }
    // Every statement, each writer's in its order.
    std::vector<unsigned> next( THREADS, 0 );
    unsigned count = 0;
    for ( auto const& text : Texts( "log0.txt" ) ) {
        std::istringstream in( text );
        unsigned t = 0;
        unsigned i = 0;
        in >> t >> i;
        ASSERT_LT( t, THREADS );
        EXPECT_EQ( next[t]++, i );
        ++count;
    }
    EXPECT_EQ( THREADS * PER_THREAD, count );
}

TEST_F( BufferedLogOutputTest, PassesRollAndZipTheFiles ) {
    m_config.rollCount = 1;
    m_config.rollZipCount = 2;
    m_config.sizeInMessages = 1;
    // One output per statement: each statement is then written by exactly one pass, which rolls.
    for ( std::string text : { "first\n", "second\n", "third\n" } ) {
        BufferedLogOutput output( m_threads, m_config );
        Log( output, text );
    }
    EXPECT_FALSE( fs::exists( File( "log0.txt" ) ) );
    EXPECT_EQ( ( Lines{ "third" } ), Texts( "log1.txt" ) );

    struct {
        char const* zip;
        char const* text;
    } const zips[] = { { "log2.txt.zip", "second" }, { "log3.txt.zip", "first" } };

    for ( auto const& z : zips ) {
        SCOPED_TRACE( z.zip );
        TempLogFolder unpacked;
        UnzipFile( File( z.zip ).string(), unpacked.GetPath().string() );
        Lines const lines = ReadLines( unpacked.GetPath() / "log1.txt" );
        ASSERT_EQ( 1u, lines.size() );
        EXPECT_EQ( z.text, AfterPrefix( lines[0] ) );
    }
    EXPECT_FALSE( fs::exists( File( "log4.txt.zip" ) ) );
}

TEST_F( BufferedLogOutputTest, UnwritableFolderNeitherBlocksNorFailsTheWriters ) {
    // A file where the folder should be: every open fails, as root too.
    WriteFileText( File( "not-a-folder" ), "" );
    m_config.folder = File( "not-a-folder" ).string();
    testing::internal::CaptureStderr();
    {
        ScopedThreshold threshold( 50 );
        ScopedBufferedLogOutput output( m_threads, m_config );
        for ( int i = 0; i < 100; ++i ) {
            KORVEL_LOG( 0, "lost " << i << std::endl );
        }
    }
    std::string const stderrText = testing::internal::GetCapturedStderr();
    // The loss is reported rather than silent.
    EXPECT_NE( std::string::npos,
               stderrText.find(
                   "Unable to write the main log, log lines are being lost: Failed to open file" ) )
        << stderrText;
    EXPECT_EQ( "", ReadFileText( File( "not-a-folder" ) ) );
}

TEST_F( BufferedLogOutputTest, AFailingDestinationCostsOnlyItsOwnCopy ) {
    // An excluding extra destination whose folder is a file: every write to it fails.
    WriteFileText( File( "not-a-folder" ), "" );
    TestLogConfig broken = m_config;
    broken.folder = File( "not-a-folder" ).string();
    broken.exclude = true;
    TestLogConfig other = m_config;
    m_config.destinations = {
        std::make_shared<RegexFilterLogDestination>( "broken", "copy", broken ),
        std::make_shared<RegexFilterLogDestination>( "other", "copy", other ) };
    m_config.namedLogs.erase( LogName::Ldap );
    {
        BufferedLogOutput output( m_threads, m_config );
        Log( output, "copy me\n", 0, LogName::Ldap );
    }
    // The report, then the statement in the main log as if the failing destination had not taken
    // it (taken, it would have kept the statement out), and the copy of the destination after it.
    Lines const texts = Texts( "log0.txt" );
    ASSERT_EQ( 2u, texts.size() );
    EXPECT_EQ( 0u, texts[0].find( "CaughtExceptionDuringLogOutput: Failed to open file \"" ) )
        << texts[0];
    EXPECT_EQ( "copy me", texts[1] );
    EXPECT_EQ( ( Lines{ "copy me" } ), Texts( "other0.txt" ) );
}

TEST_F( BufferedLogOutputTest, ReconfigureSwitchesFilesAndReportsBrokenDestinations ) {
    TestLogConfig other( ( m_folder.GetPath() / "other" ).string() );
    fs::create_directories( other.folder );
    other.namedLogs[LogName::Sql] = "";
    {
        BufferedLogOutput output( m_threads, m_config );
        testing::internal::CaptureStderr();
        output.Reconfigure( other );
        EXPECT_EQ(
            "Error constructing log destination for named log '' : InvalidLogDestination:  Log "
            "file base "
            "name cannot be empty",
            testing::internal::GetCapturedStderr() );

        TestLogConfig const broken( "" );
        testing::internal::CaptureStderr();
        EXPECT_THROW( output.Reconfigure( broken ), LogDestination::InvalidLogDestination );
        EXPECT_EQ(
            "Error constructing main log destination: InvalidLogDestination:  Log folder path "
            "cannot be "
            "empty\n",
            testing::internal::GetCapturedStderr() );

        Log( output, "after\n" );
        Log( output, "sql after\n", 0, LogName::Sql );
    }
    // Still the second configuration; its named log without a destination falls back to the main
    // log.
    EXPECT_EQ( ( Lines{ "after", "sql after" } ), Texts( "other/log0.txt" ) );
    EXPECT_FALSE( fs::exists( File( "log0.txt" ) ) );
}

TEST_F( BufferedLogOutputTest, InitLoggerMakesTheFolderInstallsAndSetsTheThreshold ) {
    ScopedThreshold threshold( 1 );
    m_config.folder = ( m_folder.GetPath() / "a" / "b" ).string();
    m_config.verbosity = 20;
    LogOutput* const before = GetLogOutput();
    {
        auto logger = InitLogger( m_threads, m_config );
        EXPECT_TRUE( fs::is_directory( m_config.folder ) );
        EXPECT_EQ( &logger->GetOutput(), GetLogOutput() );
        EXPECT_EQ( 20u, GetDynamicLogThreshold() );
        KORVEL_LOG( 10, "installed\n" );
    }
    EXPECT_EQ( before, GetLogOutput() );
    EXPECT_EQ( ( Lines{ "installed" } ), Texts( "a/b/log0.txt" ) );

    // The threshold lets through what the most verbose destination takes.
    TestLogConfig extra = m_config;
    extra.verbosity = 61;
    m_config.destinations = { std::make_shared<RegexFilterLogDestination>( "x", "x", extra ) };
    auto logger = InitLogger( m_threads, m_config );
    EXPECT_EQ( 61u, GetDynamicLogThreshold() );
}

TEST_F( BufferedLogOutputTest, InitLoggerReportsAFolderItCannotMake ) {
    ScopedThreshold threshold( 1 );
    WriteFileText( File( "file" ), "" );
    m_config.folder = ( File( "file" ) / "logs" ).string();
    testing::internal::CaptureStderr();
    auto logger = InitLogger( m_threads, m_config );
    std::string const text = testing::internal::GetCapturedStderr();
    EXPECT_EQ( 0u, text.find( "Error creating log folder '" + m_config.folder + "': " ) ) << text;
}

}  // namespace
