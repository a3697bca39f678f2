// LogStreamTest.cpp - statements, thresholds, insertions, named logs, the log mutex and assertions.

#include "Foundation/LogStream.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <cmath>
#include <iostream>

#include "Foundation/Assertions.h"
#include "TestSupport/CapturedLog.h"

namespace {

std::string Inserted( auto const& value ) {
    LogStream statement( 0, LogName::General, 0 );
    statement << value;
    return statement.Text();
}

TEST( LogStreamTest, ThresholdIsExclusive ) {
    CapturedLog log( 1 );
    KORVEL_LOG( 0, "zero" );
    KORVEL_LOG( 1, "one" );
    EXPECT_EQ( "zero", log.AllText() );

    SetDynamicLogThreshold( 0 );
    KORVEL_LOG( 0, "silenced" );
    // A failed check is reported whatever the threshold.
    Assertions::FailCurrentTest( "heading", "Line 1: error: assertion 'x' failed" );
    EXPECT_EQ( "zeroLine 1: error: assertion 'x' failed\n", log.AllText() );
}

TEST( LogStreamTest, DisabledStatementEvaluatesNothing ) {
    CapturedLog log( 10 );
    int evaluations = 0;
    auto count = [&] {
        ++evaluations;
        return "x";
    };
    KORVEL_LOG( 50, count() );
    EXPECT_EQ( 0, evaluations );
    KORVEL_LOG( 5, count() << count() );
    EXPECT_EQ( 2, evaluations );
}

TEST( LogStreamTest, ThrowingInsertionKeepsTheTextSoFar ) {
    CapturedLog log;
    auto thrower = []() -> char const* { throw DetailedException( "no" ); };
    KORVEL_LOG( 0, "before " << thrower() << "after" );
    ASSERT_EQ( 1u, log.Statements().size() );
    EXPECT_EQ( "before ", log.Statements()[0].text );
}

TEST( LogStreamTest, LoggerRaisesTheLevelToItsMinimum ) {
    CapturedLog log;
    {
        Logger<40, LogName::General> statement( 0 );
        statement << "a";
    }
    {
        Logger<40, LogName::General> statement( 80 );
        statement << "b";
    }
    {
        Logger<0, LogName::SensorHistory> statement( 20 );
        statement << "c";
    }
    auto statements = log.Statements();
    ASSERT_EQ( 3u, statements.size() );
    EXPECT_EQ( 40u, statements[0].level );
    EXPECT_EQ( 80u, statements[1].level );
    EXPECT_EQ( LogName::SensorHistory, statements[2].name );
}

TEST( LogStreamTest, InsertionTexts ) {
    EXPECT_EQ( "-5", Inserted( -5 ) );
    EXPECT_EQ( "-2147483648", Inserted( std::numeric_limits<int>::min() ) );
    EXPECT_EQ( "-9223372036854775808", Inserted( std::numeric_limits<long>::min() ) );
    EXPECT_EQ( "0", Inserted( 0ul ) );
    EXPECT_EQ( "1", Inserted( true ) );
    EXPECT_EQ( "65", Inserted( 'A' ) );
    EXPECT_EQ( "0.10000000000000001", Inserted( 0.1 ) );
    EXPECT_EQ( "2.5", Inserted( 2.5 ) );
    EXPECT_EQ( "100", Inserted( 100.0 ) );
    EXPECT_EQ( "1.0000000000000001e+300", Inserted( 1e300 ) );
    EXPECT_EQ( "-0", Inserted( -0.0 ) );
    EXPECT_EQ( "nan", Inserted( NAN ) );
    EXPECT_EQ( "-inf", Inserted( -INFINITY ) );
    EXPECT_EQ( "", Inserted( static_cast<char const*>( nullptr ) ) );
    EXPECT_EQ( "\n", Inserted( std::flush<char, std::char_traits<char>> ) );
    EXPECT_EQ( "0x3412000000000000", Inserted( reinterpret_cast<void const*>( 0x1234 ) ) );
    EXPECT_EQ( "/tmp/a b", Inserted( boost::filesystem::path( "/tmp/a b" ) ) );
    EXPECT_EQ( "multi\nline", Inserted( std::string( "multi\nline" ) ) );
}

TEST( LogStreamTest, EnabledEmptyStatementStillReachesTheOutput ) {
    CapturedLog log;
    { LogStream statement( 0, LogName::General, 1 ); }
    ASSERT_EQ( 1u, log.Statements().size() );
    EXPECT_EQ( "", log.Statements()[0].text );
}

TEST( LogStreamTest, WithoutOutputStatementsGoToStandardErrorAsBuilt ) {
    ScopedLogOutput none( nullptr );
    testing::internal::CaptureStderr();
    KORVEL_LOG( 0, "plain " << 7 );
    EXPECT_EQ( "plain 7", testing::internal::GetCapturedStderr() );
}

class ThrowingOutput : public LogOutput {
public:
    void Output( std::string&, unsigned, LogName ) override { throw DetailedException( "broken output" ); }
};

class FailingLogMutex : public LogMutex {
public:
    void LockLogMutex() override { throw DetailedException( "cannot lock" ); }

    void UnlockLogMutex() override {}
};

TEST( LogStreamTest, BrokenOutputOrLogMutexCostsTheWriterNothing ) {
    // An output that breaks its promise not to throw: the statement goes to standard error
    // instead of ending the process from the statement's destructor.
    ThrowingOutput throwing;
    ScopedLogOutput installed( throwing );
    testing::internal::CaptureStderr();
    KORVEL_LOG( 0, "still seen\n" );
    EXPECT_EQ( "still seen\n", testing::internal::GetCapturedStderr() );

    ScopedLogOutput none( nullptr );
    FailingLogMutex mutex;
    mutex.ConnectToLog();
    testing::internal::CaptureStderr();
    KORVEL_LOG( 0, "unserialised\n" );
    mutex.DisconnectFromLog();
    EXPECT_EQ( "unserialised\n", testing::internal::GetCapturedStderr() );
}

TEST( LogStreamTest, DisabledOutputSwallowsEverything ) {
    CapturedLog log;
    {
        ScopedLogOutput scoped( nullptr );
        DisableLogOutput();
        EXPECT_TRUE( IsLogOutputDisabled() );
        KORVEL_LOG( 0, "gone" );
        CapturedLog inner;
        EXPECT_FALSE( IsLogOutputDisabled() );
    }
    EXPECT_EQ( "", log.AllText() );
    // The capture takes statements again.
    KORVEL_LOG( 0, "back" );
    EXPECT_TRUE( log.Contains( "back" ) );
}

TEST( LogStreamTest, NamedLogs ) {
    EXPECT_EQ( "Log", GetNamedLogSettingName( LogName::General ) );
    EXPECT_EQ( "CorruptConfigLog", GetNamedLogSettingName( LogName::CorruptConfig ) );
    EXPECT_THROW( GetNamedLogSettingName( static_cast<LogName>( 11 ) ), InvalidLogName );
    struct {
        unsigned name;
        unsigned rolls;
        unsigned zips;
    } const cases[] = { { 0, 9, 10 }, { 8, 1, 3 }, { 9, 4, 5 }, { 11, 9, 10 } };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( c.rolls, GetNamedLogDefaultRollCount( static_cast<LogName>( c.name ) ) );
        EXPECT_EQ( c.zips, GetNamedLogDefaultRollZipCount( static_cast<LogName>( c.name ) ) );
    }
    auto logs = MakeGlobalNamedLogsMap();
    EXPECT_EQ( 11u, logs.size() );
    EXPECT_EQ( "log", logs[LogName::General] );
    EXPECT_EQ( "sensor-history", logs[LogName::SensorHistory] );
}

class CountingLogMutex : public LogMutex {
public:
    void LockLogMutex() override { ++locks; }

    void UnlockLogMutex() override { ++unlocks; }

    int locks = 0;
    int unlocks = 0;
};

TEST( LogStreamTest, CopiedHoldersShareOneLock ) {
    // Any mutex registered by an earlier thread model would win; this test needs its own.
    CountingLogMutex mutex;
    mutex.ConnectToLog();
    {
        HeldLogMutex a( true );
        HeldLogMutex b( a );
        a.Release();
        EXPECT_EQ( 0, mutex.unlocks );
        b.Release();
        EXPECT_EQ( 1, mutex.locks );
        EXPECT_EQ( 1, mutex.unlocks );

        HeldLogMutex held( true );
        HeldLogMutex notHeld( false );
        held = notHeld;
        EXPECT_FALSE( held.IsHeld() );
        EXPECT_EQ( 2, mutex.unlocks );
    }
    mutex.DisconnectFromLog();
}

TEST( AssertionsTest, FailAssertionLogsThenThrows ) {
    CapturedLog log( 0 );
    try {
        Assertions::FailAssertion( nullptr );
    } catch ( Assertions::AssertionFailure const& e ) {
        EXPECT_STREQ( "error: unknown assertion failed", e.what() );
    }
    EXPECT_EQ( "error: unknown assertion failed\n", log.AllText() );
    ASSERT_EQ( 1u, log.Statements().size() );
    EXPECT_EQ( 0u, log.Statements()[0].level );

    log.Clear();
    Assertions::SilenceAssertionFailure( true );
    EXPECT_THROW( Assertions::FailAssertion( "quiet" ), Assertions::AssertionFailure );
    Assertions::SilenceAssertionFailure( false );
    EXPECT_EQ( "", log.AllText() );

    Assertions::FailAssertionWithoutThrowing( "kept going" );
    EXPECT_EQ( "kept going\n", log.AllText() );
}

TEST( AssertionsTest, MacroQuotesTheExpression ) {
    CapturedLog log;
    int d = 3;
    try {
        KORVEL_ASSERT( d <= 2 );
        FAIL();
    } catch ( Assertions::AssertionFailure const& e ) {
        EXPECT_EQ( "Line " + std::to_string( __LINE__ - 3 ) + ": error: assertion 'd <= 2' failed", e.what() );
    }
}

}  // namespace
