// SQLReportLogTest.cpp - the texts agents send reach the log escaped, cut and within each
// address's rate, as the exact lines written.

#include "Server/Database/SQLReportLog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/StreamMessageEndpoint.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "TestSupport/CapturedLog.h"

namespace {

char const HEADER[] = "Log ReportLogMessage from Client ";

}  // namespace

class SQLReportLogTest : public testing::Test {
protected:
    SQLReportLogTest()
        : m_network( m_threads, m_clock ),
          m_pool( m_clock, m_threads, m_stop, m_strings, m_config, 1 ),
          m_log( m_clock, m_threads, m_network, m_pool, m_stop ) {}

    // Sent from the address and port, by an agent that declares 10.9.9.9:17472 as its own.
    void Send( std::string const& text, unsigned char last, unsigned short port = 40000 ) {
        EmptyMessageEndpoint endpoint( Posix::MakeIP4SocketAddress( 10, 0, 0, last, port ) );
        SocketAddress const declared = Posix::MakeIP4SocketAddress( 10, 9, 9, 9, 17472 );
        endpoint.SetDestinationAddress( ClientAddress( declared, declared ) );
        ReportLogMessage message;
        message.text = text;
        m_log.ReportLogHandler( message, endpoint, nullptr );
    }

    // The statements written, each as one text.
    std::vector<std::string> Written() {
        CapturedLog log;
        m_log.WriteReportLogsNow();
        std::vector<std::string> texts;
        for ( CapturedStatement const& statement : log.Statements() ) {
            EXPECT_EQ( statement.level, 0u ) << statement.text;
            texts.push_back( statement.text );
        }
        return texts;
    }

    std::string Line( std::string const& text ) {
        // The declared address in its own text form.
        return HEADER + std::string( "512:17472:10.9.9.9_512:0:10.9.9.9\n" ) + text + "\n";
    }

    SimulatedClock m_clock;
    Posix::ThreadModel m_threads;
    ManualStopInterface m_stop;
    SQLConnectionStrings m_strings;
    SQLConnectConfig m_config;
    Posix::Network m_network;
    // Never asked for a connection.
    DatabaseConnectionPool m_pool;
    SQLReportLog m_log;
};

TEST_F( SQLReportLogTest, ATextIsEscapedOntoItsOneLineAndCutAtACharacterBoundary ) {
    std::string const most( SQLReportLog::MaxTextBytes, 'x' );
    std::string const cut( SQLReportLog::MaxTextBytes - 1, 'x' );

    struct {
        std::string sent;
        std::string logged;
    } const cases[] = {
        { "plain text", "plain text" },
        { "two\nlines\r\n", "two\\nlines\\r\\n" },
        { "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m" },
        { std::string( "nul\0inside", 10 ), "nul\\x00inside" },
        { "tab\tdel\x7f", "tab\\tdel\\x7f" },
        // Backslashes and quotes too, so that no text can pass for an escape.
        { "back\\slash 'quoted'", "back\\\\slash \\'quoted\\'" },
        { "caf\xc3\xa9", "caf\xc3\xa9" },
        { most, most },
        { most + "y", most + "... (4097 bytes in all)" },
        // "é" would be split by the cut, so it goes whole.
        { cut + "\xc3\xa9yyy", cut + "... (4100 bytes in all)" },
        // Continuation bytes without a lead: the cut backs over three at most.
        { std::string( 5000, '\x80' ),
          std::string( SQLReportLog::MaxTextBytes - 3, '\x80' ) + "... (5000 bytes in all)" },
    };

    std::vector<std::string> expected;
    // Each from an address of its own, within its rate.
    unsigned char address = 0;
    for ( auto const& row : cases ) {
        Send( row.sent, ++address );
        expected.push_back( Line( row.logged ) );
    }
    EXPECT_EQ( Written(), expected );
}

TEST_F( SQLReportLogTest, EachAddressGetsItsRateWhateverItsPortAndWhatExceedsItIsCountedAndNoted ) {
    unsigned const most = SQLReportLog::LinesPerPeriod;
    std::vector<std::string> expected;
    for ( unsigned i = 1; i <= most + 2; ++i ) {
        // A new connection, a new port.
        Send( "a" + std::to_string( i ), 1, static_cast<unsigned short>( 40000 + i ) );
        if ( i <= most ) {
            expected.push_back( Line( "a" + std::to_string( i ) ) );
        } else if ( i == most + 1 ) {
            expected.push_back(
                "ReportLogMessages from Client 10.0.0.1 beyond 10 in 60 seconds are not logged\n" );
        }
    }
    // Another address keeps its own rate.
    Send( "b", 2 );
    expected.push_back( Line( "b" ) );
    EXPECT_EQ( Written(), expected );

    m_clock.SleepFor( TimeDifference( SQLReportLog::PeriodSeconds - 1 ) );
    Send( "a late", 1 );
    EXPECT_EQ( Written(), std::vector<std::string>{} );

    // The period of 10.0.0.1 has ended: its count is noted and it starts again.
    m_clock.SleepFor( TimeDifference( 1 ) );
    Send( "a again", 1 );
    EXPECT_EQ( Written(),
               ( std::vector<std::string>{ "ReportLogMessages from Client 10.0.0.1: 3 not "
                                           "logged in 60 seconds\n",
                                           Line( "a again" ) } ) );
    ServerDiagnosticData data;
    m_log.GetDiagnostics( data );
    EXPECT_EQ( data.Entries(), ( std::vector<std::pair<std::string, std::string>>{
                                   { "ReportLogsDropped", "0" },
                                   { "ReportLogsQueued", "0" },
                                   { "ReportLogsSuppressed", "3" } } ) );
}

TEST( SQLReportLogAddressesTest, AddressesBeyondThoseTrackedAreCountedNotLoggedUntilAPeriodEnds ) {
    SimulatedClock clock;
    Posix::ThreadModel threads;
    ManualStopInterface stop;
    SQLConnectionStrings strings;
    SQLConnectConfig config;
    Posix::Network network( threads, clock );
    DatabaseConnectionPool pool( clock, threads, stop, strings, config, 1 );
    SQLReportLog log( clock, threads, network, pool, stop, 2 );

    auto send = [&]( unsigned char last ) {
        EmptyMessageEndpoint endpoint( Posix::MakeIP4SocketAddress( 10, 0, 0, last, 40000 ) );
        ReportLogMessage message;
        message.text = "from " + std::to_string( last );
        log.ReportLogHandler( message, endpoint, nullptr );
    };
    auto written = [&] {
        CapturedLog captured;
        log.WriteReportLogsNow();
        std::vector<std::string> texts;
        // The last line of each statement: the text, or the note of its own.
        for ( CapturedStatement const& statement : captured.Statements() ) {
            std::string const& text = statement.text;
            texts.push_back( text.substr( text.rfind( '\n', text.size() - 2 ) + 1 ) );
        }
        return texts;
    };

    for ( unsigned char last = 1; last <= 4; ++last ) {
        send( last );
    }
    // Tracked addresses keep their lines; the third and fourth are counted, the table noted once.
    send( 1 );
    EXPECT_EQ( written(), ( std::vector<std::string>{
                              "from 1\n", "from 2\n",
                              "ReportLogMessages from more than 2 addresses in 60 seconds are not "
                              "logged\n",
                              "from 1\n" } ) );

    // Once the periods end there is room again.
    clock.SleepFor( TimeDifference( SQLReportLog::PeriodSeconds ) );
    send( 3 );
    EXPECT_EQ( written(), std::vector<std::string>{ "from 3\n" } );

    ServerDiagnosticData data;
    log.GetDiagnostics( data );
    EXPECT_EQ( data.Entries().back(),
               ( std::pair<std::string, std::string>{ "ReportLogsSuppressed", "2" } ) );
}
