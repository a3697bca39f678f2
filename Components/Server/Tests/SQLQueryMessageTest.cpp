// SQLQueryMessageTest.cpp - reports taken in by the handler (directly and through a real
// acceptor from an agent double), the bounded queues, folding into result caches under coarse
// and fine locking, the readers, and the classification of select results.

#include "Server/Results/SQLQueryMessage.h"

#include <atomic>
#include <csignal>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/MessageIntents.h"
#include "Messages/Tests/MessageTestSupport.h"
#include "Network/ConnectionFactory.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Network/StreamMessageEndpoint.h"
#include "Runtime/Posix/SignalAction.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "Server/Tests/ServerTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"
#include "Topology/DatagramOnStreamAcceptor.h"

namespace {

using Row = QueryMessage::SelectResult;

Row SelectRow( std::uint32_t computer, double answerTime, std::vector<std::uint32_t> values ) {
    Row row;
    row.pluralFlags = { 0 };
    row.singularResults.assign( values.begin(), values.end() );
    row.computerID = computer;
    row.answerTime = AbsoluteTime( answerTime );
    return row;
}

Row CountRow( std::uint32_t count, std::uint32_t hash ) {
    return SelectRow( 0, 0, { count, hash } );
}

QueryMessage::FilterGroup OneFilter() {
    QueryMessage::FilterGroup group;
    group.ops.push_back( QueryMessage::FilterOperation( 5, 6, "", 0, AbsoluteTime(), AbsoluteTime(),
                                                        TimeDifference( 0 ) ) );
    return group;
}

// Rows are set after construction so that malformed ones (as agents may send) get through.
QueryMessage Report( std::uint32_t question,
                     std::uint32_t reportID,
                     std::vector<std::uint32_t> whatHashes,
                     std::vector<Row> rows = {},
                     std::uint32_t serial = 1,
                     QueryMessage::FilterGroup filter = {} ) {
    std::vector<TimeDifference> ages( whatHashes.size(), TimeDifference( 0 ) );
    QueryMessage report( 3, 4, question, reportID, serial, AbsoluteTime( 1e9 ), std::move( filter ), {},
                         false, 4, 2, 10, 0, 0, 0, 0, 64000, 10, 10, 5, {}, std::move( whatHashes ),
                         {}, std::move( ages ), false, false );
    report.MutableSelectResults() = std::move( rows );
    return report;
}

// Stops after the given number of checks.
class CountdownStop : public StopInterface {
public:
    explicit CountdownStop( int checks ) : m_checks( checks ) {}

    bool IsStopped() const override { return m_checks-- <= 0; }

private:
    mutable int m_checks;
};

// Reaches the caches, to stand for data that a merge brought from another question.
class TestIntake : public SQLQueryMessage {
public:
    using SQLQueryMessage::SQLQueryMessage;

    ResultCache& Cache( std::uint32_t question ) { return m_resultCaches[question]; }
};

}  // namespace

class SQLQueryMessageTest : public ServerFacadeTest {
protected:
    SQLQueryMessageTest()
        : m_sensorStats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig ),
          m_factory( m_network, m_clock, m_threads, m_stop ),
          m_intake( m_clock, m_threads, m_network, m_pool, "/nonexistent", m_stop, m_factory, m_sensorStats ) {}

    void Fold( std::vector<QueryMessage> const& reports ) {
        for ( QueryMessage const& report : reports ) {
            m_intake.QueryMessageHandler( report, m_agent, nullptr );
        }
        m_intake.DoProcessCacheBatch( m_stop );
    }

    ServerSensorStats m_sensorStats;
    ConnectionFactory m_factory;
    TestIntake m_intake;
    EmptyMessageEndpoint m_agent{ Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 40000 ) };
    EmptyMessageEndpoint m_peer{ Posix::MakeIP4SocketAddress( 10, 0, 0, 2, 40001 ) };
};

TEST_F( SQLQueryMessageTest, TheHandlerQueuesForTheCacheTheClusterOrTheStatisticsByWhereAReportComesFrom ) {
    m_intake.SetClusterPeerAddresses( { "10.0.0.2" } );
    struct Case {
        char const* name;
        QueryMessage report;
        bool fromPeer;
        std::uint32_t cached;
        std::uint32_t clustered;
        std::size_t statistics;
    };
    Case const cases[] = {
        { "agent report with serial", Report( 7, 1, { 11 }, {}, 5 ), false, 1, 1, 0 },
        { "agent report with filter", Report( 7, 2, { 11 }, {}, 0, OneFilter() ), false, 1, 1, 0 },
        { "forwarded by a peer", Report( 7, 3, { 11 }, {}, 0 ), true, 1, 0, 0 },
        // Looks forwarded, but the sender is no peer: the cluster gets it as any agent report.
        { "forwarded-looking from an agent", Report( 7, 4, { 11 }, {}, 0 ), false, 1, 1, 0 },
        { "sensor statistics", Report( SQLQueryMessage::SensorStatsQuestionID, 5, { 11 }, {}, 5 ), false, 0,
          1, 1 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        std::uint32_t const cachedBefore = m_intake.GetCacheQueueCountForTesting();
        m_intake.QueryMessageHandler( c.report, c.fromPeer ? m_peer : m_agent, nullptr );
        EXPECT_EQ( m_intake.GetCacheQueueCountForTesting() - cachedBefore, c.cached );
        std::vector<QueryMessage> const clustered = m_intake.TakeClusterReportsForTesting();
        EXPECT_EQ( clustered.size(), c.clustered );
        if ( !clustered.empty() ) {
            EXPECT_EQ( clustered[0], c.report );
        }
        EXPECT_EQ( m_sensorStats.GetQueuedResponseCount(), c.statistics );
    }
    EXPECT_EQ( Diagnostics( m_intake )["Untrusted Forwarded Reports"], "1" );
}

TEST_F( SQLQueryMessageTest, TheHandlerLogsEachReportWithItsSenderAddresses ) {
    CapturedLog log;
    QueryMessage report = Report( 7, 9, { 11 }, { SelectRow( 1, 5, { 100 } ) } );
    report.tested = 3;
    report.passed = 2;
    m_intake.QueryMessageHandler( report, m_agent, nullptr );
    std::string const address = m_agent.GetSendAddress().ToString();
    EXPECT_TRUE( log.Contains( "Query Report, id=7 reportid= 9resultsSize= 1ttl=3, initialTTL=4, "
                               "testedCount=3, passedCount=2, fromAddr=" +
                               m_agent.GetDestinationAddress().ToString() + ", fromAddr2=" + address ) )
        << log.AllText();
}

TEST_F( SQLQueryMessageTest, FullQueuesRefuseReportsAndCountThem ) {
    m_intake.SetQueueLimitForTesting( 2 );
    for ( std::uint32_t id = 1; id <= 5; ++id ) {
        m_intake.QueryMessageHandler( Report( 7, id, { 11 }, {}, 5 ), m_agent, nullptr );
    }
    EXPECT_EQ( m_intake.GetCacheQueueCountForTesting(), 2u );
    EXPECT_EQ( m_intake.GetClusterQueueCountForTesting(), 2u );
    auto diagnostics = Diagnostics( m_intake );
    EXPECT_EQ( diagnostics["Report Cache Queue Dropped"], "3" );
    EXPECT_EQ( diagnostics["Report Cluster Queue Dropped"], "3" );
    // Room again once the job took the queue; the first two arrived, oldest first.
    m_intake.DoProcessCacheBatch( m_stop );
    EXPECT_EQ( m_intake.GetReportCount( 7 ), 2u );
    EXPECT_EQ( m_intake.GetCopyOfResultCache( 7 ).reportIDSet, ( std::set<std::uint32_t>{ 1, 2 } ) );
    m_intake.QueryMessageHandler( Report( 7, 6, { 11 }, {}, 5 ), m_agent, nullptr );
    EXPECT_EQ( m_intake.GetCacheQueueCountForTesting(), 1u );
}

TEST_F( SQLQueryMessageTest, DuplicateReportIDsAreDroppedPerQuestionAndIDZeroIsNeverKept ) {
    CapturedLog log;
    QueryMessage first = Report( 7, 42, { 11 } );
    first.tested = 10;
    first.passed = 4;
    first.mrTested = 12;
    first.mrPassed = 11;
    Fold( { first, first, Report( 8, 42, { 11 } ), Report( 7, 0, { 11 } ), Report( 7, 0, { 11 } ) } );
    EXPECT_TRUE( log.Contains( "Dropping Duplicate Query Report, id=7 reportid= 42 ttl=3, initialTTL=4, "
                               "testedCount=10, passedCount=4" ) );
    ResultCache const cache = m_intake.GetCopyOfResultCache( 7 );
    EXPECT_EQ( cache.reportCount, 3u );
    EXPECT_EQ( cache.tested, 10u );
    EXPECT_EQ( cache.passed, 4u );
    EXPECT_EQ( cache.mr_tested, 12u );
    EXPECT_EQ( m_intake.GetMRTestedCount( 7 ), 12u );
    EXPECT_EQ( cache.mr_passed, 11u );
    EXPECT_EQ( cache.reportIDSet, std::set<std::uint32_t>{ 42 } );
    EXPECT_EQ( m_intake.GetReportCount( 8 ), 1u );
}

TEST_F( SQLQueryMessageTest, KeptReportIDsAreBoundedAndSumsSaturate ) {
    m_intake.SetMaxReportIDsPerQuestionForTesting( 2 );
    std::uint32_t const big = std::numeric_limits<std::uint32_t>::max() - 5;
    std::vector<QueryMessage> reports;
    for ( std::uint32_t id = 1; id <= 3; ++id ) {
        QueryMessage report = Report( 7, id, { 0, 11 }, { CountRow( big, 500 ) } );
        report.tested = big;
        report.passed = big;
        report.mrTested = big;
        report.mrPassed = big;
        reports.push_back( report );
    }
    // The third id is not kept, so its repeat counts once more.
    reports.push_back( reports.back() );
    Fold( reports );
    ResultCache const cache = m_intake.GetCopyOfResultCache( 7 );
    EXPECT_EQ( cache.reportIDSet, ( std::set<std::uint32_t>{ 1, 2 } ) );
    EXPECT_EQ( cache.reportCount, 4u );
    std::uint32_t const max = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ( cache.tested, max );
    EXPECT_EQ( cache.passed, max );
    EXPECT_EQ( cache.mr_tested, max );
    EXPECT_EQ( cache.mr_passed, max );
    EXPECT_EQ( cache.howHashToCountMap.at( 500 ), max );
    EXPECT_EQ( Diagnostics( m_intake )["Report IDs Not Kept"], "2" );
}

TEST_F( SQLQueryMessageTest, AQuestionKeepsAtMostItsRowsAndKnownRowsStillChange ) {
    m_intake.SetMaxRowsPerQuestionForTesting( 2 );
    Fold( { Report( 7, 1, { 11 },
                    { SelectRow( 1, 100, { 5 } ), SelectRow( 2, 100, { 5 } ), SelectRow( 3, 100, { 5 } ) } ),
            Report( 7, 2, { 11 }, { SelectRow( 2, 200, { 6 } ), SelectRow( 4, 200, { 6 } ) } ) } );
    ResultCache const cache = m_intake.GetCopyOfResultCache( 7 );
    ASSERT_EQ( cache.computerToResultMap.size(), 2u );
    EXPECT_EQ( cache.computerToResultMap.count( 1 ), 1u );
    EXPECT_EQ( cache.computerToResultMap.at( 2 ).answerTime, SelectRow( 2, 200, { 6 } ).answerTime );
    EXPECT_EQ( Diagnostics( m_intake )["Result Rows Not Kept"], "2" );
}

TEST_F( SQLQueryMessageTest, SelectRowsFollowTheirAnswerTimesWithinAQuestionAndReplaceOtherQuestionsData ) {
    CapturedLog log;
    Fold( { Report( 7, 1, { 11 },
                    { SelectRow( 1, 100, { 5 } ), SelectRow( 2, 100, { 5 } ), SelectRow( 5, 100, { 5 } ) } ) } );
    EXPECT_TRUE( log.Contains( "Cache Select Result, id=1newAnswerTime=" ) );
    // A row from another question, older than what the report brings later.
    ResultCache& stored = m_intake.Cache( 7 );
    stored.computerToResultMap[3] = SelectRow( 3, 500, { 9 } );
    stored.mostRecentQIDAndTimeMap[3] = { 6, AbsoluteTime( 500 ) };

    struct Case {
        std::uint32_t computer;
        double time;
        std::uint32_t expectedValue;
        double expectedTime;
    };
    Case const cases[] = {
        { 1, 100, 5, 100 },  // equal time leaves the stored row
        { 2, 99, 5, 100 },   // earlier time is ignored
        { 5, 101, 6, 101 },  // later time replaces
        { 3, 10, 6, 10 },    // another question's row is replaced whatever its time
        { 4, 50, 6, 50 },    // a new computer
    };
    std::vector<Row> rows;
    for ( Case const& c : cases ) {
        rows.push_back( SelectRow( c.computer, c.time, { 6 } ) );
    }
    QueryMessage second = Report( 7, 2, { 11 }, rows, 1, OneFilter() );
    second.tested = 4;
    Fold( { second } );
    ResultCache const cache = m_intake.GetCopyOfResultCache( 7 );
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.computer );
        Row const& row = cache.computerToResultMap.at( c.computer );
        EXPECT_EQ( row.singularResults[0], c.expectedValue );
        EXPECT_EQ( cache.mostRecentQIDAndTimeMap.at( c.computer ),
                   std::make_pair( 7u, AbsoluteTime( c.expectedTime ) ) );
    }
    EXPECT_EQ( cache.reportCount, 2u );
    EXPECT_EQ( cache.tested, 4u );
    EXPECT_FALSE( cache.noFilterFlag );
}

TEST_F( SQLQueryMessageTest, CountsAddUpWithinAQuestionAndRestartAfterAnotherQuestionsCount ) {
    CapturedLog log;
    std::vector<std::uint32_t> const count{ 0, 11 };
    Row malformed = CountRow( 4, 600 );
    malformed.singularResults.push_back( 1 );
    Fold( { Report( 7, 1, count, { CountRow( 3, 500 ), CountRow( 2, 501 ) } ),
            Report( 7, 2, count, { CountRow( 4, 500 ), malformed } ) } );
    EXPECT_TRUE( log.Contains( "Cache Count Result, hash=500count=3" ) );
    m_intake.Cache( 7 ).mostRecentQIDAndTimeMap[501].first = 6;
    m_clock.SleepFor( TimeDifference( 30 ) );
    Fold( { Report( 7, 3, count, { CountRow( 5, 500 ), CountRow( 1, 501 ) } ) } );
    ResultCache const cache = m_intake.GetCopyOfResultCache( 7 );
    EXPECT_EQ( cache.howHashToCountMap, ( std::map<std::uint32_t, std::uint32_t>{ { 500, 12 }, { 501, 1 } } ) );
    EXPECT_EQ( cache.mostRecentQIDAndTimeMap.at( 500 ).second, m_clock.Now() );
    EXPECT_EQ( cache.mostRecentQIDAndTimeMap.at( 501 ), std::make_pair( 7u, m_clock.Now() ) );
    EXPECT_EQ( cache.mostRecentQIDAndTimeMap.count( 600 ), 0u );
    EXPECT_EQ( cache.whatHashVector, count );
    EXPECT_TRUE( cache.noFilterFlag );
}

TEST_F( SQLQueryMessageTest, CoarseBatchesLockOnceAndFineBatchesLockPerReportInArrivalOrder ) {
    for ( bool fine : { false, true } ) {
        SCOPED_TRACE( fine ? "fine" : "coarse" );
        CapturedLog log;
        m_intake.SetFineGrainedLocks( fine );
        std::uint32_t const question = fine ? 20 : 10;
        // The same computer three times: the newest arrival wins only when folded last.
        Fold( { Report( question, 1, { 11 }, { SelectRow( 1, 100, { 1 } ) } ),
                Report( question, 2, { 11 }, { SelectRow( 1, 200, { 2 } ) } ),
                Report( question, 3, { 11 }, { SelectRow( 1, 300, { 3 } ) } ) } );
        EXPECT_EQ( m_intake.GetCopyOfResultCache( question ).computerToResultMap.at( 1 ).singularResults[0], 3u );
        int coarse = 0;
        int perReport = 0;
        for ( CapturedStatement const& s : log.Statements() ) {
            if ( s.text.find( "After Lock For Writing for CacheQueryResults (not finegrained)" ) !=
                 std::string::npos ) {
                EXPECT_EQ( s.level, 20u );
                ++coarse;
            }
            if ( s.text.find( "After Lock For Writing for CacheQueryResults (finegrained)" ) !=
                 std::string::npos ) {
                EXPECT_EQ( s.level, 90u );
                ++perReport;
            }
        }
        EXPECT_EQ( coarse, fine ? 0 : 1 );
        EXPECT_EQ( perReport, fine ? 3 : 0 );
        EXPECT_TRUE( log.Contains( "ProcessCacheBatch: Before Message Batch cnt=3" ) );
        EXPECT_TRUE( log.Contains( "ProcessCacheBatch: After Message Batch completed" ) );
    }
}

TEST_F( SQLQueryMessageTest, AStopDuringTheWalkFoldsNothingMoreAndEmptiesTheQueue ) {
    for ( std::uint32_t id = 1; id <= 3; ++id ) {
        m_intake.QueryMessageHandler( Report( 7, id, { 11 } ), m_agent, nullptr );
    }
    // The job's own check and the first report's pass; the second is stopped.
    CountdownStop stop( 2 );
    m_intake.DoProcessCacheBatch( stop );
    EXPECT_EQ( m_intake.GetReportCount( 7 ), 1u );
    EXPECT_EQ( m_intake.GetCacheQueueCountForTesting(), 0u );
    m_intake.DoProcessCacheBatch( m_stop );
    EXPECT_EQ( m_intake.GetReportCount( 7 ), 1u );
}

TEST_F( SQLQueryMessageTest, ReadersNeverCreateCachesAndStampTheMinuteOfAccess ) {
    EXPECT_EQ( m_intake.GetCopyOfResultCache( 7 ).reportCount, 0u );
    EXPECT_EQ( m_intake.GetPtrCopyOfResultCache( 7 )->reportCount, 0u );
    EXPECT_EQ( m_intake.GetReportCount( 7 ), 0u );
    EXPECT_EQ( Diagnostics( m_intake )["Report Cache Count"], "0" );

    Fold( { Report( 7, 1, { 11 } ) } );
    // The simulated clock starts on 2001-01-01, 366 days after the count of minutes begins.
    std::uint32_t const minute = 366 * 24 * 60 + 3;
    m_clock.SleepFor( TimeDifference( 3 * 60 + 59 ) );
    EXPECT_EQ( m_intake.GetNowMinute(), minute );
    EXPECT_EQ( m_intake.GetPtrCopyOfResultCache( 7 )->LastAccessedMinute(), minute );
    EXPECT_EQ( m_intake.GetCopyOfResultCache( 7 ).LastAccessedMinute(), minute );
    auto diagnostics = Diagnostics( m_intake );
    EXPECT_EQ( diagnostics["Report Cache Count"], "1" );
    EXPECT_EQ( diagnostics["Last Query Report Batch Size"], "0" );

    m_intake.UpdateReportCountCache( "archive_session", 7, 4 );
    m_intake.UpdateReportCountCache( "archive_session", 7, 5 );
    EXPECT_EQ( m_intake.GetCopyOfReportCountCache( "archive_session" ),
               ( std::map<std::uint32_t, std::uint32_t>{ { 7, 5 } } ) );
    EXPECT_TRUE( m_intake.GetCopyOfReportCountCache( "other" ).empty() );
}

TEST_F( SQLQueryMessageTest, MinutesSince2000AreClampedAndNaNThrows ) {
    AbsoluteTime const start = StartOfGregorianYear( 2000 );
    struct Case {
        AbsoluteTime now;
        std::uint32_t minute;
    };
    Case const cases[] = {
        { start - TimeDifference( 1 ), 0 },
        { start + TimeDifference( 119.9 ), 1 },
        { start + TimeDifference( 60.0 * 4294967296.0 ), 4294967295u },
    };
    for ( Case const& c : cases ) {
        SimulatedClock clock( c.now );
        TestIntake intake( clock, m_threads, m_network, m_pool, "/nonexistent", m_stop, m_factory, m_sensorStats );
        EXPECT_EQ( intake.GetNowMinute(), c.minute );
        EXPECT_EQ( intake.GetNow(), c.now );
    }
    SimulatedClock nan( AbsoluteTime( std::nan( "" ) ) );
    TestIntake intake( nan, m_threads, m_network, m_pool, "/nonexistent", m_stop, m_factory, m_sensorStats );
    using LostNaN = ConversionLostNaN<std::uint32_t, double>;
    EXPECT_THROW( intake.GetNowMinute(), LostNaN );
}

TEST_F( SQLQueryMessageTest, TheDatabaseEpochComesFromTheGlobalSettings ) {
    EXPECT_EQ( m_intake.GetDatabaseEpoch(), "Jan  1 2000 12:00AM" );
    m_settings.SetSetting( SystemSetting::TextSetting( "DatabaseEpoch", std::string( "Mar  3 2021 10:00AM" ), Potential<std::string>() ), 0, false );
    TestIntake other( m_clock, m_threads, m_network, m_pool, "/nonexistent", m_stop, m_factory, m_sensorStats );
    EXPECT_EQ( other.GetDatabaseEpoch(), "Mar  3 2021 10:00AM" );
}

TEST_F( SQLQueryMessageTest, AReportFromAnAgentDoubleArrivesThroughTheRealAcceptor ) {
    // The pumps stop their threads with SIGUSR1.
    Posix::InstallEmptySignalAction( SIGUSR1 );
    CStandardClock realClock;
    ConnectionFactories factories( m_network, realClock, m_threads, m_stop );
    Posix::StreamPumpFactory pumps( m_network, m_threads );
    auto demultiplexer = std::make_shared<MessageDemultiplexer>();
    demultiplexer->InstallHandler<HypothesisProtocol_1, QueryMessage>(
        HypothesisProtocol_1(), IntendedForHypothesisReporting(),
        [this]( QueryMessage const& report, MessageEndpoint& from, StopInterface* stop ) {
            m_intake.QueryMessageHandler( report, from, stop );
        } );
    DatagramOnStreamAcceptor acceptor( realClock, 7, m_threads, m_network, m_networkConfig, pumps,
                                       OptionalRef<ConnectionFactories>(), demultiplexer, m_stop, false );
    std::unique_ptr<ListeningSocket> listener(
        m_network.NewListeningSocket( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ), 4 ) );
    std::unique_ptr<StreamSocket> agent( m_network.NewStreamSocket( listener->Address(), 5.0 ) );
    SocketAddress from;
    OwnedStreamSocket accepted( listener->NewAcceptedConnection( from ) );
    ASSERT_FALSE( acceptor.Accept( from, std::move( accepted ) ) );

    // A loopback sender counts as a peer, so its stripped report stays out of the cluster queue.
    m_intake.SetClusterPeerAddresses( { "127.0.0.1" } );
    // Rows travel with whole seconds since the protocol's epoch.
    double const answerTime = ( QueryMessage::Epoch() + TimeDifference( 100 ) ).Seconds();
    QueryMessage const report = Report( 7, 1, { 11 }, { SelectRow( 3, answerTime, { 5 } ) }, 0 );
    Bytes const datagram = MakeDatagram(
        MessageLabel( SimpleMessageLabel( 1, NameOf<QueryMessage>(), IntendedForHypothesisReporting() ) ),
        report );
    Bytes framed{ std::uint8_t( datagram.size() >> 8 ), std::uint8_t( datagram.size() & 0xFF ) };
    framed.insert( framed.end(), datagram.begin(), datagram.end() );
    agent->Send( Range<std::uint8_t const*>( framed.data(), framed.data() + framed.size() ) );

    ASSERT_TRUE( Eventually( [this] { return m_intake.GetCacheQueueCountForTesting() == 1; } ) );
    EXPECT_EQ( m_intake.GetClusterQueueCountForTesting(), 0u );
    m_intake.DoProcessCacheBatch( m_stop );
    Row const stored = m_intake.GetCopyOfResultCache( 7 ).computerToResultMap.at( 3 );
    EXPECT_EQ( stored.singularResults, report.SelectResults()[0].singularResults );
    EXPECT_EQ( stored.answerTime, AbsoluteTime( answerTime ) );
    agent.reset();
    acceptor.Stop();
    pumps.Stop();
}

TEST( SelectResultClassificationTest, RowsAreEqualByTheirValuesAndClassifiedColumnByColumn ) {
    Posix::ThreadModel threads;
    SQLStringHashes store( threads );
    store.SetErrorFlagForTesting( EventID{ 11, 100 }, false );
    store.SetErrorFlagForTesting( EventID{ 11, 101 }, true );
    store.SetErrorFlagForTesting( EventID{ 12, 100 }, false );
    store.SetErrorFlagForTesting( EventID{ 12, 0 }, false );

    Row a = SelectRow( 1, 5, { 100 } );
    Row b = SelectRow( 2, 6, { 100 } );
    EXPECT_TRUE( ResultsAreEqual( a, b ) );
    b.singularResults[0] = 101;
    EXPECT_FALSE( ResultsAreEqual( a, b ) );

    Row plural;
    plural.pluralFlags = { 0x80 };
    plural.pluralResults = { { 100, 101 } };
    plural.singularResults = { 100 };
    Row missingList;
    missingList.pluralFlags = { 0x80 };
    missingList.singularResults = { 100 };
    std::vector<std::uint32_t> const twoColumns{ 11, 12 };
    std::vector<std::uint32_t> const count{ 0, 11 };
    struct Case {
        char const* name;
        std::vector<std::uint32_t> whatHashes;
        Row row;
        bool error;
        bool noResult;
    };
    Case const cases[] = {
        { "clean row", twoColumns, SelectRow( 1, 0, { 100, 100 } ), false, false },
        { "stale value", twoColumns, SelectRow( 1, 0, { 100, QueryMessage::StaleSensorHash } ), true, false },
        { "error text in a plural list", twoColumns, plural, true, false },
        { "unknown text", twoColumns, SelectRow( 1, 0, { 100, 555 } ), true, false },
        { "no-result text", twoColumns, SelectRow( 1, 0, { QueryMessage::NoResultsStringHash, 100 } ), true, true },
        // The second column finds no value left: it reads as 0.
        { "values used up", twoColumns, SelectRow( 1, 0, { 100 } ), false, true },
        // The missing list is passed over; the singular value then belongs to column two.
        { "missing plural list", twoColumns, missingList, false, false },
        { "no what hashes", {}, SelectRow( 1, 0, { QueryMessage::StaleSensorHash } ), false, false },
        { "count of an error", count, CountRow( 4, 101 ), true, false },
        { "count of a text", count, CountRow( 4, 100 ), false, false },
        { "count of no result", count, CountRow( 4, 0 ), true, true },
        { "count with three values", count, SelectRow( 0, 0, { 4, 100, 1 } ), true, true },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( ResultContainsError( store, c.whatHashes, c.row ), c.error );
        EXPECT_EQ( ResultContainsNoResult( store, c.whatHashes, c.row ), c.noResult );
    }
}

TEST_F( SQLQueryMessageTest, TheCacheJobFoldsEveryReportWhileHandlersPushOnOtherThreads ) {
    constexpr std::uint32_t kThreads = 4;
    constexpr std::uint32_t kReports = 20000;
    std::atomic<std::uint32_t> running{ kThreads };
    std::vector<std::thread> handlers;
    for ( std::uint32_t t = 0; t < kThreads; ++t ) {
        handlers.emplace_back( [this, &running] {
            EmptyMessageEndpoint from;
            for ( std::uint32_t i = 0; i < kReports; ++i ) {
                m_intake.QueryMessageHandler( Report( 7, 0, { 11 }, {}, 5 ), from, nullptr );
            }
            running.fetch_sub( 1 );
        } );
    }
    // A flush that overlaps pushes must neither see a wrapped count nor lose a report.
    while ( running.load() != 0 ) {
        m_intake.DoProcessCacheBatch( m_stop );
    }
    for ( std::thread& thread : handlers ) {
        thread.join();
    }
    m_intake.DoProcessCacheBatch( m_stop );
    EXPECT_EQ( m_intake.GetReportCount( 7 ), kThreads * kReports );
}
