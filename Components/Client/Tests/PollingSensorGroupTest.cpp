// PollingSensorGroupTest.cpp - on-demand evaluation on the sensor thread, its pacing, the
// built-in sensors, parameterised sensors and the synchronisation of the sensor set.

#include "Client/Sensors/PollingSensorGroup.h"

#include <cmath>
#include <fstream>
#include <limits>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/ValueSystem.h"
#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/Sensors/SensorParams.h"
#include "Client/Tests/SensorTestSupport.h"
#include "Foundation/HostName.h"
#include "Foundation/TempFiles.h"
#include "Messages/ContentMessages.h"
#include "Network/HostAndPort.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"

using namespace SensorTest;

namespace {

// The platform part takes the time the test sets on the simulated clock.
class TimedEvaluator : public SensorEvaluationInterface {
public:
    using SensorEvaluationInterface::SensorEvaluationInterface;

    SensorEvaluationResult DoEvaluateSensor( SensorEvaluationData const&,
                                             unsigned,
                                             SensorEvaluationMode ) override {
        ++runs;
        GetClock().SleepFor( duration );
        return SensorEvaluationResult::Ok( { "v" }, {} );
    }

    TimeDifference duration;
    int runs = 0;
};

// The action evaluator comes with the actions; this one holds what the test sets.
class Actions : public ActionStatusSource {
public:
    bool GetStatusesChangedFlag() const override { return changed; }

    void ClearStatusesChangedFlag() override { changed = false; }

    std::map<std::uint32_t, Status> GetCopyOfAllActionStatuses() const override { return statuses; }

    bool changed = true;
    std::map<std::uint32_t, Status> statuses;
};

class PollingSensorGroupTest : public SensorFolderTest {
protected:
    PollingSensorGroupTest() { nodes.AddNode( 5, Node( 5 ) ); }

    // Runs what the group pushed onto the main schedule, collecting the reports.
    std::vector<ObservationReport> RunMain() {
        reports.clear();
        PushQuit( mainSchedule );
        mainSchedule.RunToCompletion();
        return reports;
    }

    std::string SourceText( std::uint32_t source, std::string const& params ) {
        return "<sensor><source>" + std::to_string( source ) +
               "</source><name>tempsensor_x</name>" + "<params>" + params + "</params></sensor>";
    }

    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 100000 ), MonotonicTime( 100 ) };
    MainWorkSchedule mainSchedule{ clock, threadModel };
    std::vector<ObservationReport> reports;
    ObservationReportProcessor processor = [this]( WorkEvent const&,
                                                   std::vector<ObservationReport>& batch ) {
        reports.insert( reports.end(), batch.begin(), batch.end() );
    };
    SensorDatabase database{ ":memory:" };
    TimedEvaluator evaluator{ threadModel, clock, database, 5, false };
    Actions actions;
    NodeCollection nodes;
    PollingSensorGroup group{ threadModel, clock,   Folder(), 7,    mainSchedule, processor,
                              evaluator,   actions, 604800,   3600, 10000,        30 };
};

}  // namespace

TEST_F( PollingSensorGroupTest, SlowEvaluationsAreFollowedByAPause ) {
    struct Case {
        double duration, pause;
    } const cases[] = { { 0.15, 1.5 }, { 5, 2 }, { 0.1, 0 }, { 0.2, 2 } };

    SensorThread thread( clock, threadModel, 1, mainSchedule, processor );
    PollingSensor sensor( evaluator, 3600, 10, 30 );
    sensor.Initialize( nodes, thread.GetSensorInterface() );
    SensorEvaluationData const definition = SensorTest::Sensor( "Slow", "echo", 0, 7 );
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.duration );
        evaluator.duration = c.duration;
        MonotonicTime const start = clock.NowMonotonic();
        sensor.EvaluateSensor( definition, clock.Now() );
        EXPECT_NEAR( c.duration + c.pause, ( clock.NowMonotonic() - start ).Seconds(), 1e-9 );
    }
    // Each evaluation reported its value for node 5 through the main schedule.
    std::vector<ObservationReport> const got = RunMain();
    ASSERT_EQ( 4u, got.size() );
    EXPECT_EQ( 5u, got[0].nodeAddress );
}

TEST_F( PollingSensorGroupTest, OnDemandItems ) {
    SensorEvaluationData const definition = SensorTest::Sensor( "D", "echo", 0, 7 );
    evaluator.AddSensor( definition );
    SensorThread thread( clock, threadModel, 1, mainSchedule, processor );
    PollingSensor sensor( evaluator, 3600, 10, 30 );
    sensor.Initialize( nodes, thread.GetSensorInterface() );
    auto event = [&]( bool flushing ) {
        return WorkEvent{ ScheduledItem( {}, MonotonicTime( 0 ), 0 ),
                          clock,
                          clock.Now(),
                          clock.NowMonotonic(),
                          0,
                          flushing };
    };
    CapturedLog log;
    // Before the sync flag nothing is evaluated, yet the item logs its way through.
    EXPECT_FALSE( sensor.OnDemand( event( false ), definition.what_hash ).quit );
    EXPECT_EQ( 0, evaluator.runs );
    EXPECT_TRUE( log.Contains( "Begin PollingSensor OnDemand" ) );
    EXPECT_TRUE( log.Contains( "Exit PollingSensor OnDemand (quitting false)" ) );
    evaluator.SetSyncCompletedFlag( true );
    EXPECT_TRUE( sensor.OnDemand( event( true ), definition.what_hash ).quit );
    EXPECT_TRUE( log.Contains( "Exit PollingSensor Poll (quitting true)" ) );
    EXPECT_EQ( 0, evaluator.runs );
    // The main thread grows its collection meanwhile; the sensor keeps the order it was given.
    for ( unsigned address = 100; address < 200; ++address ) {
        nodes.AddNode( address, Node( address ) );
    }
    sensor.OnDemand( event( false ), definition.what_hash );
    EXPECT_EQ( 1, evaluator.runs );
    std::vector<ObservationReport> const got = RunMain();
    ASSERT_EQ( 1u, got.size() );
    EXPECT_EQ( 5u, got[0].nodeAddress );

    // Immediate scheduling with no delay.
    group.ScheduleOnDemand( definition.what_hash, 0 );
    EXPECT_EQ( 1u, group.SensorScheduleForTesting().Size() );
}

TEST_F( PollingSensorGroupTest, StartsOnceAndStops ) {
    CapturedLog log;
    group.Start( nodes );
    group.Start( nodes );
    EXPECT_TRUE( log.Contains( "Sensor Thread is Already started... not starting it again." ) );
    EXPECT_FALSE( group.IsStopped() );
    group.Stop();
    EXPECT_TRUE( group.IsStopped() );
    EXPECT_EQ( 0u, group.SensorScheduleForTesting().Size() );
    // Stopping a stopped group only clears its schedule.
    group.Stop();
    EXPECT_TRUE( group.IsStopped() );
}

TEST_F( PollingSensorGroupTest, BuiltInNamesAndThrottling ) {
    unsigned const hashes[] = { 322086833,  487883112,  1792443391,
                                3209138996, 3409330187, 3556221173 };
    for ( unsigned hash : hashes ) {
        EXPECT_TRUE( PollingSensorGroup::IsBuiltInSensor( hash ) );
        EXPECT_EQ( hash, HashedString::CalculateHash( group.GetSensorNameFromHash( hash ) ) );
    }
    EXPECT_FALSE( PollingSensorGroup::IsBuiltInSensor( 1 ) );
    EXPECT_EQ( "", group.GetSensorNameFromHash( 1 ) );

    Node node( 42 );
    unsigned const address = 5;
    AbsoluteTime const now( 200000 );
    group.GetComputerID( address, node, now );
    group.GetComputerID( address, node, AbsoluteTime( 200000.5 ) );
    group.GetComputerID( address, node, AbsoluteTime( 200001 ) );
    std::vector<ObservationReport> const got = RunMain();
    ASSERT_EQ( 2u, got.size() );
    EXPECT_EQ( "Computer ID", got[0].sensor.String() );
    EXPECT_EQ( "42", got[0].strings.begin()->value.String() );
    EXPECT_EQ( now.Seconds() - 3600, got[0].observations[0].validity.start.Seconds() );
    EXPECT_EQ( now.Seconds() + 3600, got[0].observations[0].validity.end.Seconds() );
}

TEST_F( PollingSensorGroupTest, LocalAddressesAndName ) {
    Node node( 5 );
    group.GetIPAddress( 5, node, AbsoluteTime( 500000 ) );
    group.GetComputerName( 5, node, AbsoluteTime( 500000 ) );
    std::vector<ObservationReport> const got = RunMain();
    ASSERT_EQ( 2u, got.size() );
    EXPECT_EQ( "IP Address", got[0].sensor.String() );
    EXPECT_EQ( GetLocalAddresses().size(), got[0].observations[0].values.size() );
    EXPECT_EQ( "Computer Name", got[1].sensor.String() );
    EXPECT_EQ( GetFQDN(), got[1].strings.begin()->value.String() );
}

TEST_F( PollingSensorGroupTest, ActionStatusesAndManualGroups ) {
    Node node( 5 );
    AbsoluteTime const now( 1000000 );
    actions.statuses = { { 7, { "Completed", AbsoluteTime( now.Seconds() - 10 ) } },
                         { 8, { "Old", AbsoluteTime( now.Seconds() - 604800 ) } } };
    // The first call reports only because the evaluator starts with its changed flag set.
    group.GetActionStatuses( 5, node, now );
    group.GetActionStatuses( 5, node, AbsoluteTime( now.Seconds() + 100 ) );
    actions.changed = true;
    group.GetActionStatuses( 5, node, AbsoluteTime( now.Seconds() + 200 ) );
    std::vector<ObservationReport> got = RunMain();
    ASSERT_EQ( 2u, got.size() );
    ASSERT_EQ( 1u, got[0].strings.size() );
    EXPECT_EQ( "7:Completed", got[0].strings.begin()->value.String() );
    EXPECT_EQ( HashedString::HashWithCaseFlag( "7:Completed", true ),
               got[0].observations[0].values[0].hash );

    ValueSystem values;
    values.SetEventValue( EventID{ 0, 11 }, 1 );
    values.SetEventValue( EventID{ 0, 12 }, 0 );
    values.SetEventValue( EventID{ 0, 13 }, std::nan( "" ) );
    values.SetEventValue( EventID{ 3, 14 }, 1 );
    group.GetManualGroupMembership( 5, node, now, values );
    got = RunMain();
    ASSERT_EQ( 1u, got.size() );
    std::vector<std::string> texts;
    for ( auto const& value : got[0].strings ) {
        texts.push_back( value.value.String() );
    }
    std::sort( texts.begin(), texts.end() );
    EXPECT_EQ( ( std::vector<std::string>{ "11", "13" } ), texts );
}

TEST_F( PollingSensorGroupTest, DownloadProgress ) {
    struct Case {
        char const* content;
        char const* value;
    } const cases[] = {
        { "95 100", "k:90" },
        { "100 100", "k:100" },
        { "150 100", "k:100" },
        { "1 3", "k:30" },
        { "0 0", "k:0" },
        { "", "k:0" },
        { "5000000000 10000000000", "k:50" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.content );
        EXPECT_EQ( c.value, ProgressValueText( "k", c.content ) );
    }

    // Files left in the folder move under logs when the group is made.
    std::ofstream( PathOf( "a.progress.progress" ) ) << "45 100";
    PollingSensorGroup fresh{ threadModel, clock,   Folder(), 7,    mainSchedule, processor,
                              evaluator,   actions, 604800,   3600, 10000,        30 };
    ASSERT_TRUE( boost::filesystem::exists( PathOf( "logs/a.progress.progress" ) ) );
    Node node( 5 );
    AbsoluteTime const now( 300000 );
    fresh.GetDownloadStatuses( 5, node, now );
    std::ofstream( PathOf( "logs/a.progress.progress" ) ) << "99 100";
    fresh.GetDownloadStatuses( 5, node, AbsoluteTime( now.Seconds() + 0.5 ) );
    fresh.GetDownloadStatuses( 5, node, AbsoluteTime( now.Seconds() + 2 ) );
    std::vector<ObservationReport> const got = RunMain();
    ASSERT_EQ( 3u, got.size() );
    EXPECT_EQ( "a:40", got[0].strings.begin()->value.String() );
    EXPECT_EQ( "a:40", got[1].strings.begin()->value.String() );  // read again only after 1 s
    EXPECT_EQ( "a:90", got[2].strings.begin()->value.String() );
}

TEST_F( PollingSensorGroupTest, ParameterisedSensors ) {
    SensorEvaluationData const source = SensorTest::Sensor( "Files", "ls ||DIR||", 0, 7 );
    evaluator.AddSensor( source );
    auto param = []( std::string const& name, std::string const& value ) {
        return "<param><name>" + name + "</name><value>" + value + "</value></param>";
    };
    // The source is not handed out before the sensor set is synchronised.
    try {
        group.AddSensorWithParams( SourceText( source.what_hash, param( "||DIR||", "a" ) ) );
        FAIL();
    } catch ( SensorParamParseError const& e ) {
        EXPECT_STREQ( "SourceSensorNotFound", e.what() );
    }
    evaluator.SetSyncCompletedFlag( true );

    struct Key {
        char const* key;
        bool valid;
    } const keys[] = { { "||a||", true },    { "||||", false },    { "|a|", false },
                       { "||a-b||", false }, { "||a_B9||", true }, { "||é||", false } };

    for ( Key const& k : keys ) {
        SCOPED_TRACE( k.key );
        std::string const text = SourceText( source.what_hash, param( k.key, "x" ) );
        if ( k.valid ) {
            EXPECT_NO_THROW( group.AddSensorWithParams( text ) );
        } else {
            EXPECT_THROW( group.AddSensorWithParams( text ), SensorParamParseError );
        }
    }

    struct Value {
        char const* given;
        char const* query;
    } const values[] = { { "a%20b", "ls a%20b" },
                         { "x.y", "ls x%2ey" },
                         { "a%2Fb", "ls a%2fb" },
                         { "a/b", "ls a%2fb" },
                         { "", "ls " } };

    for ( Value const& v : values ) {
        SCOPED_TRACE( v.given );
        group.AddSensorWithParams( SourceText( source.what_hash, param( "||DIR||", v.given ) ) );
        SensorEvaluationData made;
        ASSERT_TRUE(
            evaluator.GetSensorToEvaluate( made, HashedString::CalculateHash( "tempsensor_x" ) ) );
        EXPECT_EQ( v.query, made.query );
        EXPECT_EQ( source.what_hash, made.source_what_hash );
    }

    // Parameters keep their document order.
    evaluator.AddSensor( SensorTest::Sensor( "Two", "||A|| ||B||", 0, 7 ) );
    group.AddSensorWithParams( SourceText( SensorTest::Sensor( "Two" ).what_hash,
                                           param( "||B||", "b" ) + param( "||A||", "a" ) ) );
    SensorEvaluationData two;
    evaluator.GetSensorToEvaluate( two, HashedString::CalculateHash( "tempsensor_x" ) );
    EXPECT_EQ( "a b", two.query );
    EXPECT_EQ( ( std::vector<SensorParameterValue>{ { "||B||", "b" }, { "||A||", "a" } } ),
               two.parameters );

    struct Failure {
        std::string text;
        std::string what;
    } const failures[] = {
        { SourceText( source.what_hash, param( "||DIR||", "a b" ) ), "PercentDecodeFailed" },
        { SourceText( source.what_hash, param( "||DIR||", "%zz" ) ), "" },
        { SourceText( source.what_hash, "" ),
          "TagNotFound: The expected XML tag was not found. param" },
        { "<sensor><source>1</source><params/></sensor>x", "junk after document element" },
        { "<sensor><source>" + std::to_string( source.what_hash ) +
              "</source><name>a</name><name>b</name><params>" + param( "||A||", "1" ) +
              "</params></sensor>",
          "TooManyTagsWithSameName" },
        { "<sensor><params>" + param( "||A||", "1" ) + "</params></sensor>", "bad lexical cast" },
        { "<sensor><source>12x</source></sensor>", "bad lexical cast" },
    };

    std::size_t const before = evaluator.GetCopyOfAllSensors().size();
    for ( Failure const& f : failures ) {
        SCOPED_TRACE( f.text );
        try {
            group.AddSensorWithParams( f.text );
            ADD_FAILURE() << "no exception";
        } catch ( std::exception const& e ) {
            EXPECT_NE( std::string::npos, std::string( e.what() ).find( f.what ) ) << e.what();
        }
    }
    EXPECT_EQ( before, evaluator.GetCopyOfAllSensors().size() );
}

TEST_F( PollingSensorGroupTest, TemporarySensorsGoWithTheirQuestions ) {
    SensorEvaluationData const source = SensorTest::Sensor( "Files", "ls ||DIR||", 0, 7 );
    evaluator.AddSensor( source );
    evaluator.SetSyncCompletedFlag( true );
    std::string const text =
        SourceText( source.what_hash, "<param><name>||DIR||</name><value>a</value></param>" );
    unsigned const temp = HashedString::CalculateHash( "tempsensor_x" );
    group.AddSensorWithParams( text, AbsoluteTime( 100100 ) );
    group.AddSensorWithParams( text, AbsoluteTime( 100050 ) );  // an earlier question
    group.DeleteExpiredTemporarySensors( AbsoluteTime( 100060 ) );
    EXPECT_EQ( "tempsensor_x", evaluator.GetNameFromHash( temp ) );
    group.DeleteExpiredTemporarySensors( AbsoluteTime( 100101 ) );
    EXPECT_EQ( "", evaluator.GetNameFromHash( temp ) );
    EXPECT_EQ( "Files", evaluator.GetNameFromHash( source.what_hash ) );
}

TEST_F( PollingSensorGroupTest, HashSetsAreAnsweredOnceInOrder ) {
    SensorEvaluationData const low = SensorTest::Sensor( "Low", "echo", 0x10000000, 7 );
    SensorEvaluationData const high = SensorTest::Sensor( "High", "echo", 0x90000000, 7 );
    evaluator.AddSensor( low );
    evaluator.AddSensor( high );
    // Two buckets over the lower half: the first matches the agent, the second does not.
    std::vector<unsigned> matching{ low.content_hash, 0 };
    std::vector<unsigned> differing{ 1, 2 };
    group.SensorHashHandler( SensorHashMessage( SensorHashSet( matching, 0, 1, 1 ) ) );
    group.SensorHashHandler( SensorHashMessage( SensorHashSet( differing, 0x80000000, 1, 1 ) ) );
    CapturedLog log;
    SensorHashSet const answered = group.GetNextSensorHashSet();
    EXPECT_TRUE( log.Contains( "Hash set ignored... sensors already match.  FixedBits=0" ) );
    EXPECT_TRUE( log.Contains( "Return next Hash Set, FixedBits= 2147483648" ) );
    EXPECT_EQ( ( std::vector<unsigned>{ high.content_hash, 0 } ), answered.hashes );
    EXPECT_FALSE( group.HasSensorHashSetPending() );
    EXPECT_EQ( evaluator.GetSensorHashesNoTemp(), group.GetNextSensorHashSet() );
    EXPECT_TRUE( log.Contains( "Return Top Level Hash Set for Registration." ) );
}

TEST_F( PollingSensorGroupTest, AddSensorMessages ) {
    auto message = []( std::uint32_t ttl, SensorEvaluationData const& s, unsigned previous,
                       unsigned next ) {
        return std::make_pair(
            AddSensorMessageClear( ttl ),
            AddSensorMessageSigned( s.name, s.query, 600, s.type, s.result_type, false, false,
                                    false, 0, s.content_hash, s.what_hash, previous, next ) );
    };
    for ( unsigned id : { 10u, 20u, 30u } ) {
        evaluator.AddSensor( SensorTest::Sensor( "S" + std::to_string( id ), "echo", id, 7 ) );
    }
    SensorEvaluationData const added = SensorTest::Sensor( "New", "echo new", 25, 7 );

    auto dead = message( 0, added, 0, 0 );
    EXPECT_FALSE( group.AddSensorHandler( dead ) );
    EXPECT_EQ( 3u, evaluator.GetCopyOfAllSensors().size() );

    // Applied, forwarded with 0 left; 30 lies between the new sensor and its next neighbour.
    auto live = message( 1, added, 20, 40 );
    EXPECT_TRUE( group.AddSensorHandler( live ) );
    EXPECT_EQ( 0u, live.first.ttl );
    auto const all = evaluator.GetCopyOfAllSensors();
    EXPECT_EQ( ( std::vector<unsigned>{ 10, 20, 25 } ),
               ( std::vector<unsigned>{ all.begin()->first, std::next( all.begin() )->first,
                                        std::prev( all.end() )->first } ) );

    // A definition that fails its content hash deletes nothing.
    auto bad = message( 3, SensorTest::Sensor( "Bad", "echo", 26, 7 ), 0, 0xFFFFFFFF );
    bad.second.contentHash ^= 1;
    CapturedLog log;
    EXPECT_FALSE( group.AddSensorHandler( bad ) );
    EXPECT_TRUE( log.Contains( "AddSensorHandler threw exception, diagnostic msg=" ) );
    EXPECT_TRUE( log.Contains( "SensorEvaluationDataHashMismatch" ) ) << log.AllText();
    EXPECT_EQ( 3u, evaluator.GetCopyOfAllSensors().size() );

    // A message without a sensor deletes what lies between its neighbours.
    SensorEvaluationData const none( "", "", false, false, false, false, 0, 0, 0, 0, 0, 0 );
    auto gap = message( 2, none, 0, 0 );
    gap.second.nameHash = 0;
    gap.second.contentHash = 0;
    gap.second.previousHash = 15;
    gap.second.nextHash = 24;
    EXPECT_TRUE( group.AddSensorHandler( gap ) );
    auto empty = gap;
    empty.first.ttl = 2;
    EXPECT_FALSE( group.AddSensorHandler( empty ) );
    EXPECT_EQ( 2u, evaluator.GetCopyOfAllSensors().size() );
}

TEST_F( PollingSensorGroupTest, MergesStatisticsIntoTheAnswer ) {
    evaluator.AddSensor( SensorTest::Sensor( "Stat", "echo", 50, 7 ) );
    evaluator.EvaluateSensor( SensorTest::Sensor( "Stat", "echo", 50, 7 ), 0,
                              SensorEvaluationMode::Normal );
    QueryMessage314::SensorStatsRequest request;
    request.add_what_hashes( 50 );
    request.add_what_hashes( 51 );  // unknown: skipped
    request.add_what_hashes( 50 );  // asked twice and not there at first: appended twice
    QueryMessage314::SensorStatsResponse response;
    group.MergeSensorStatistics( request, response );
    ASSERT_EQ( 2, response.stats_size() );
    EXPECT_EQ( 50u, response.stats( 0 ).what_hash() );
    double const count = response.stats( 0 ).count();
    group.MergeSensorStatistics( request, response );
    EXPECT_EQ( 2, response.stats_size() );
    EXPECT_GT( response.stats( 0 ).count(), count );
}

// A shell sensor evaluated on the real sensor thread reaches the main schedule.
TEST_F( SensorFolderTest, OnDemandShellSensorEndToEnd ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Unix::ChildProcessModel model( clock, threadModel );
    StopEvent stop;
    SensorDatabase database( ":memory:" );
    SensorEnvironment environment( threadModel );
    std::string const vb = PathOf( "VB" );
    UnixSensorEvaluationInterface evaluator( model, threadModel, clock, {}, database, "", vb, stop,
                                             false, 5, false, environment );
    MainWorkSchedule mainSchedule( clock, threadModel );
    std::vector<ObservationReport> reports;
    ObservationReportProcessor processor = [&]( WorkEvent const&,
                                                std::vector<ObservationReport>& batch ) {
        reports = batch;
        PushQuit( mainSchedule );
    };
    Actions actions;
    PollingSensorGroup group( threadModel, clock, Folder(), 1, mainSchedule, processor, evaluator,
                              actions, 604800, 3600, 10000, 30 );
    SensorEvaluationData const hi = SensorTest::Sensor( "Hi", "echo hi; echo HI", 0, 7 );
    evaluator.AddSensor( hi );
    group.SetSyncCompletedFlag( true );
    NodeCollection nodes;
    nodes.AddNode( 9, Node( 9 ) );
    group.Start( nodes );
    group.ScheduleOnDemand( hi.what_hash, 0 );
    mainSchedule.RunToCompletion();
    group.Stop();
    ASSERT_EQ( 1u, reports.size() );
    EXPECT_EQ( 9u, reports[0].nodeAddress );
    EXPECT_EQ( "Hi", reports[0].sensor.String() );
    EXPECT_EQ( 2u, reports[0].strings.size() );
    EXPECT_EQ( 1u, evaluator.GetSensorHistory( 10 ).size() );
}
