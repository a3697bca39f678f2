// ServerSensorStatsTest.cpp - batches of statistics requests written to PostgreSQL once per run,
// in one transaction, the signed questions the registration holds of the active ones, the agents'
// answers merged into the rows, and the statistics of the completed batch.

#include "Server/SensorStats/ServerSensorStats.h"

#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Server/SensorStats/ServerSensorStatsRecords.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "Server/Tests/ServerTestSupport.h"
#include "Server/Tests/SignedQuestionSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

using SensorStats = QueryMessage314::SensorStats;

// Statistics of real milliseconds; every other figure 0.
SensorStats Stats(
    std::uint32_t hash, double count, double avg, double var, double min = 0, double max = 0 ) {
    SensorStats stats;
    stats.set_what_hash( hash );
    stats.set_count( count );
    stats.set_real_ms_avg( avg );
    stats.set_real_ms_var( var );
    stats.set_real_ms_min( min );
    stats.set_real_ms_max( max );
    return stats;
}

// The question as an agent reports it, answered with the statistics.
QueryMessage Answer( QueryMessage question, std::vector<SensorStats> const& stats ) {
    QueryMessage314::Response response;
    for ( SensorStats const& element : stats ) {
        *response.mutable_sensor_stats()->add_stats() = element;
    }
    question.SetExtensionResponse( response );
    return question;
}

// The 32 bits of a hash as the database stores them.
std::string Signed( std::uint32_t hash ) {
    return std::to_string( static_cast<std::int32_t>( hash ) );
}

class ServerSensorStatsTest : public ServerFacadeTest {
protected:
    ServerSensorStatsTest()
        : m_stats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig ),
          m_key( m_signingKey->NewPublicKey() ) {
        m_clock.SleepFor( StartOfGregorianYear( 2026 ) - m_clock.Now() );
        m_start = m_clock.Now();
        m_networkConfig.clusterBatonHeld.Set( true );
    }

    void AddSensors( unsigned count ) {
        Run( "insert into sensors ( id, name ) select n, 'Sensor ' || n from generate_series( 1, " +
             std::to_string( count ) + " ) n" );
    }

    std::vector<std::string> Metadata() {
        return RowsFromOutside(
            "select completed_batch_id || ' ' || current_batch_id || ' ' || "
            "current_batch_min_message_id || ' ' || extract( epoch from current_batch_end_time - "
            "current_batch_start_time )::int from korvel.sensor_stats_metadata" );
    }

    // "batch: start offset + length" per message, by id.
    std::vector<std::string> Messages() {
        return RowsFromOutside(
            "select batch_id || ': ' || extract( epoch from start_time - timestamp "
            "'2026-01-01' )::int || ' + ' || extract( epoch from end_time - start_time )::int "
            "from korvel.sensor_stats_messages order by id" );
    }

    // The message ids and what hashes of the held questions, their signatures checked.
    std::vector<std::pair<unsigned, std::vector<std::uint32_t>>> Held() {
        std::vector<std::pair<unsigned, std::vector<std::uint32_t>>> held;
        for ( ServerSensorStatsMessage const& message : m_stats.GetMessages() ) {
            QueryMessage314::SensorStatsRequest const request =
                message.message.GetExtensionRequest().sensor_stats();
            EXPECT_EQ( request.message_id(), message.id );
            ExpectSignedBy( message.message, *m_key );
            held.emplace_back( message.id,
                               std::vector<std::uint32_t>( request.what_hashes().begin(),
                                                           request.what_hashes().end() ) );
        }
        return held;
    }

    std::vector<std::uint32_t> Hashes( unsigned first, unsigned last ) {
        std::vector<std::uint32_t> hashes;
        for ( unsigned n = first; n <= last; ++n ) {
            hashes.push_back( HashedString::Hash( "Sensor " + std::to_string( n ) ) );
        }
        return hashes;
    }

    // "count avg var min max" of the real milliseconds of a sensor's row in a batch.
    std::vector<std::string> Row( unsigned batch, unsigned sensor ) {
        return RowsFromOutside(
            "select count || ' ' || real_ms_avg || ' ' || real_ms_var || ' ' || real_ms_min || ' ' "
            "|| real_ms_max from korvel.sensor_stats where batch_id = " +
            std::to_string( batch ) + " and sensor_id = " + std::to_string( sensor ) );
    }

    // The question of the first held message, which asks for sensors 1 to 100.
    QueryMessage FirstQuestion() {
        m_stats.PeriodicCreateAndFetchMessages();
        EXPECT_FALSE( m_stats.GetMessages().empty() );
        return m_stats.GetMessages().at( 0 ).message;
    }

    std::uint32_t Hash( unsigned sensor ) {
        return HashedString::Hash( "Sensor " + std::to_string( sensor ) );
    }

    ServerSensorStats m_stats;
    Owned<PublicKey*, DisposeByDeleting> m_key;
    AbsoluteTime m_start;
};

TEST_F( ServerSensorStatsTest, ABatchIsWrittenOnceAndItsMessagesComeAndGoInTheRegistration ) {
    AddSensors( 250 );
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_EQ( Metadata(), std::vector<std::string>{ "0 0 0 14400" } );
    EXPECT_EQ( Messages(),
               ( std::vector<std::string>{ "0: 0 + 3600", "0: 3600 + 3600", "0: 7200 + 3600" } ) );
    EXPECT_EQ( CountFromOutside( "sensor_stats where batch_id = 0 and count = 0 and "
                                 "real_ms_avg = 0 and other_bytes_var = 0" ),
               250 );
    std::vector<std::string> const ids =
        RowsFromOutside( "select id from korvel.sensor_stats_messages order by id" );
    unsigned const first = std::stoul( ids.at( 0 ) );
    auto const held = Held();
    ASSERT_EQ( held.size(), 1u );
    EXPECT_EQ( held[0].first, first );
    EXPECT_EQ( held[0].second, Hashes( 1, 100 ) );

    // The question: built from the settings, expiring with its message, for the batch.
    QueryMessage const question = m_stats.GetMessages()[0].message;
    EXPECT_EQ( question.QuestionID(), QueryMessage::ExtensionQuestionID );
    EXPECT_EQ( question.ttl, 1000u );
    EXPECT_EQ( question.InitialTTL(), 1000u );
    EXPECT_EQ( question.Expiration(), m_start + TimeDifference( 3600 ) );
    EXPECT_EQ( question.HopsPerReport(), 100u );
    EXPECT_EQ( question.MinHopsPerReport(), 10u );
    EXPECT_EQ( question.MaxUniqueValues(), 1000u );
    EXPECT_EQ( question.SizeLimit(), 32000u );
    EXPECT_EQ( question.GetExtensionRequest().sensor_stats().batch_id(), 0u );

    // Runs within the batch write nothing more and keep the question, signature included.
    m_clock.SleepFor( TimeDifference( 3599 ) );
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_EQ( Messages().size(), 3u );
    EXPECT_EQ( CountFromOutside( "sensor_stats" ), 250 );
    ASSERT_EQ( m_stats.GetMessages().size(), 1u );
    EXPECT_EQ( m_stats.GetMessages()[0].message, question );

    // A message ends as the next one starts.
    struct {
        double at;
        std::vector<std::pair<unsigned, std::vector<std::uint32_t>>> held;
    } const steps[] = {
        { 3600, { { first + 1, Hashes( 101, 200 ) } } },
        { 7200, { { first + 2, Hashes( 201, 250 ) } } },
        { 10799, { { first + 2, Hashes( 201, 250 ) } } },
        { 10800, {} },
    };

    for ( auto const& step : steps ) {
        SCOPED_TRACE( step.at );
        m_clock.SleepFor( m_start + TimeDifference( step.at ) - m_clock.Now() );
        m_stats.PeriodicCreateAndFetchMessages();
        EXPECT_EQ( Held(), step.held );
        EXPECT_EQ( m_stats.GetLowestActiveID(), step.held.empty() ? 0u : step.held[0].first );
    }

    // At the batch's end the next one starts; the first batch becomes the completed one and
    // keeps its rows, its messages go.
    m_clock.SleepFor( m_start + TimeDifference( 14400 ) - m_clock.Now() );
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_EQ( Metadata(),
               std::vector<std::string>{ "0 1 " + std::to_string( first + 3 ) + " 14400" } );
    EXPECT_EQ( Messages(), ( std::vector<std::string>{ "1: 14400 + 3600", "1: 18000 + 3600",
                                                       "1: 21600 + 3600" } ) );
    EXPECT_EQ( CountFromOutside( "sensor_stats where batch_id = 0" ), 250 );
    EXPECT_EQ( CountFromOutside( "sensor_stats where batch_id = 1" ), 250 );
    EXPECT_EQ( Held().at( 0 ).first, first + 3 );

    // A third batch drops the rows of the first.
    m_clock.SleepFor( TimeDifference( 14400 ) );
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_EQ( CountFromOutside( "sensor_stats where batch_id = 0" ), 0 );
    EXPECT_EQ( CountFromOutside( "sensor_stats" ), 500 );
}

TEST_F( ServerSensorStatsTest, AServerWithoutTheBatonOnlyFollowsTheBatchOfTheBatonHolder ) {
    AddSensors( 3 );
    m_networkConfig.clusterBatonHeld.Set( false );
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_TRUE( Metadata().empty() );
    EXPECT_EQ( CountFromOutside( "sensor_stats_messages" ), 0 );
    EXPECT_TRUE( m_stats.GetMessages().empty() );

    NetworkConfig holderConfig( m_clock, m_network, m_threads, "/nonexistent",
                                Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 17472 ) );
    holderConfig.clusterBatonHeld.Set( true );
    ServerSensorStats holder( m_clock, m_threads, m_pool, *m_signingKey, holderConfig );
    holder.PeriodicCreateAndFetchMessages();
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_EQ( Held(), ( std::vector<std::pair<unsigned, std::vector<std::uint32_t>>>{
                           { holder.GetHighestActiveID(), Hashes( 1, 3 ) } } ) );
    // Past its end the batch stays as it is until the holder makes the next one.
    m_clock.SleepFor( TimeDifference( 14400 ) );
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_EQ( Metadata(), std::vector<std::string>{ "0 0 0 14400" } );
}

TEST_F( ServerSensorStatsTest, NoSensorsMakeAnEmptyBatchAndEmptyTheRegistration ) {
    m_stats.RegistrationForTesting().Replace(
        std::vector<ServerSensorStatsMessage>{ { 99, QueryMessage() } } );
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_EQ( Metadata(), std::vector<std::string>{ "0 0 0 14400" } );
    EXPECT_EQ( CountFromOutside( "sensor_stats_messages" ), 0 );
    EXPECT_EQ( CountFromOutside( "sensor_stats" ), 0 );
    EXPECT_TRUE( m_stats.GetMessages().empty() );
}

TEST_F( ServerSensorStatsTest, HashesAreStoredSignedAndASharedHashKeepsTheLowerSensorOnly ) {
    // A name whose hash has the top bit set, and two names that unescape alike.
    unsigned n = 0;
    while ( HashedString::Hash( "High " + std::to_string( n ) ) < 0x80000000u ) {
        ++n;
    }
    std::string const high = "High " + std::to_string( n );
    Run( "insert into sensors ( id, name ) values ( 1, '" + high +
         "' ), ( 2, 'A&amp;B' ), ( 3, 'A&B' ), ( 4, 'Gone' ); "
         "update sensors set deleted_flag = 1 where id = 4" );
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_EQ( RowsFromOutside( "select what_hash || ' ' || sensor_id from korvel.sensor_stats "
                                "order by sensor_id" ),
               ( std::vector<std::string>{ Signed( HashedString::Hash( high ) ) + " 1",
                                           Signed( HashedString::Hash( "A&B" ) ) + " 2" } ) );
}

TEST_F( ServerSensorStatsTest, ABatchThatFailsPartWayLeavesNothingAndARetryWritesItOnce ) {
    AddSensors( 150 );
    // Publishing the metadata fails: the messages and rows written before it go too.
    Run( "create function refuse() returns trigger language plpgsql as $$ begin "
         "raise exception 'refused'; end $$; "
         "create trigger refuse before insert on sensor_stats_metadata for each row "
         "execute function refuse()" );
    EXPECT_ANY_THROW( m_stats.PeriodicCreateAndFetchMessages() );
    EXPECT_EQ( CountFromOutside( "sensor_stats_messages" ), 0 );
    EXPECT_EQ( CountFromOutside( "sensor_stats" ), 0 );
    EXPECT_TRUE( Metadata().empty() );

    // A failure of the first attempt only: the retry writes the batch once.
    Run( "drop trigger refuse on sensor_stats_metadata; create sequence attempts; "
         "create or replace function refuse() returns trigger language plpgsql as $$ begin "
         "if nextval( 'attempts' ) = 1 then raise exception 'refused once'; end if; "
         "return new; end $$; "
         "create trigger refuse before insert on sensor_stats_metadata for each row "
         "execute function refuse()" );
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_EQ( CountFromOutside( "sensor_stats_messages" ), 2 );
    EXPECT_EQ( CountFromOutside( "sensor_stats" ), 150 );
    EXPECT_EQ( Metadata().size(), 1u );
    EXPECT_EQ( m_stats.GetMessages().size(), 1u );
}

TEST_F( ServerSensorStatsTest, SettingsAreReadWithTheirBounds ) {
    struct {
        char const* name;
        double value;
        std::uint32_t batchSize;
        std::uint32_t ttl;
        std::uint32_t initialTTL;
        double checkDiffs;
    } const cases[] = {
        { "defaults", -1, 100, 1000, 1000, 10 },
        // Would never end the cutting of the sensor list.
        { "sensor_stats_batch_size", 0, 1, 1000, 1000, 10 },
        { "question_check_diffs_seconds", 0, 100, 1000, 1000, 1 },
        { "question_check_diffs_seconds", 0.5, 100, 1000, 1000, 1 },
        { "question_check_diffs_seconds", 2, 100, 1000, 1000, 2 },
        { "question_initial_ttl", 1001, 100, 1000, 1000, 10 },
        { "first_hop_report_flag", 1, 100, 1001, 1000, 10 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.name ) + " " + std::to_string( c.value ) );
        m_settings.ResetCache();
        if ( c.value >= 0 ) {
            SetNumber( c.name, c.value );
        }
        ServerSensorStats::Settings const settings = m_stats.ReadSettings();
        EXPECT_EQ( settings.batchSize, c.batchSize );
        EXPECT_EQ( settings.checkDiffsTime, TimeDifference( c.checkDiffs ) );
        ServerSensorStats::MessageWithExpiration message;
        message.request.set_message_id( 4 );
        Owned<AuthenticationCreator*, DisposeByDeleting> const signer(
            m_signingKey->NewSigner( GetProtocol314Hash() ) );
        ServerSensorStatsMessage const made =
            m_stats.CreateQueryMessage( settings, message, *signer );
        EXPECT_EQ( made.id, 4u );
        EXPECT_EQ( made.message.ttl, c.ttl );
        EXPECT_EQ( made.message.InitialTTL(), c.initialTTL );
        EXPECT_EQ( made.message.CheckDiffsTime(), TimeDifference( c.checkDiffs ) );
    }
    // One request per sensor at batch size 1.
    ServerSensorStats::Settings settings;
    settings.batchSize = 0;
    EXPECT_EQ( ServerSensorStats::CreateMessages( { { 1, 1 }, { 2, 2 } }, settings ).size(), 2u );
}

TEST_F( ServerSensorStatsTest, AnswersOfARunAreCombinedWithTheRowAndWrittenOnce ) {
    AddSensors( 2 );
    QueryMessage const question = FirstQuestion();
    m_stats.QueueResponse( Answer( question, { Stats( Hash( 1 ), 3, 10, 4 ) } ) );
    m_stats.QueueResponse( Answer( question, { Stats( Hash( 2 ), 1, 10, 0, 5, 10 ) } ) );
    // A minimum of 0 is unknown and keeps the other side's.
    m_stats.QueueResponse( Answer( question, { Stats( Hash( 2 ), 1, 20, 0, 0, 20 ) } ) );
    EXPECT_EQ( m_stats.GetQueuedResponseCount(), 3u );
    m_stats.PeriodicProcessResponses();
    EXPECT_EQ( m_stats.GetQueuedResponseCount(), 0u );
    EXPECT_EQ( Row( 0, 1 ), std::vector<std::string>{ "3 10 4 0 0" } );
    EXPECT_EQ( Row( 0, 2 ), std::vector<std::string>{ "2 15 25 5 20" } );

    // A later run starts from the row.
    m_stats.QueueResponse( Answer( question, { Stats( Hash( 1 ), 3, 10, 4, 2, 0 ) } ) );
    m_stats.PeriodicProcessResponses();
    EXPECT_EQ( Row( 0, 1 ), std::vector<std::string>{ "6 10 4 2 0" } );
    // A run with nothing queued changes nothing.
    m_stats.PeriodicProcessResponses();
    EXPECT_EQ( Row( 0, 1 ), std::vector<std::string>{ "6 10 4 2 0" } );
}

TEST_F( ServerSensorStatsTest, BadFiguresAndBrokenAnswersAreRefusedAndTheRestIsWritten ) {
    AddSensors( 2 );
    QueryMessage const question = FirstQuestion();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    SensorStats negativeUser = Stats( Hash( 1 ), 1, 1, 0 );
    negativeUser.set_user_ms_avg( -1 );
    m_stats.QueueResponse( Answer(
        question, { Stats( Hash( 1 ), nan, 1, 0 ), Stats( Hash( 1 ), 1, inf, 0 ),
                    Stats( Hash( 1 ), -2, 1, 0 ), negativeUser, Stats( Hash( 2 ), 2, 7, 1 ) } ) );
    // Finite each, but their merge overflows.
    m_stats.QueueResponse( Answer( question, { Stats( Hash( 2 ), 1e300, 1e300, 0 ) } ) );
    // Reported without an answer, and with an answer that does not parse.
    m_stats.QueueResponse( question );
    QueryMessage garbled = Answer( question, {} );
    garbled.MutableSelectResults()[0].pluralResults[0] = { 3, 0xFFFFFFFF };
    m_stats.QueueResponse( garbled );
    m_stats.PeriodicProcessResponses();
    EXPECT_EQ( Row( 0, 1 ), std::vector<std::string>{ "0 0 0 0 0" } );
    EXPECT_EQ( Row( 0, 2 ), std::vector<std::string>{ "2 7 1 0 0" } );
    auto const diagnostics = Diagnostics( m_stats );
    EXPECT_EQ( diagnostics.at( "Rejected Statistics" ), "5" );
    EXPECT_EQ( diagnostics.at( "Rejected Responses" ), "2" );
}

TEST_F( ServerSensorStatsTest, OnlyTheBatonHolderMergesAndAnswersForMissingRowsChangeNothing ) {
    AddSensors( 1 );
    QueryMessage const question = FirstQuestion();
    m_networkConfig.clusterBatonHeld.Set( false );
    m_stats.QueueResponse( Answer( question, { Stats( Hash( 1 ), 1, 1, 0 ) } ) );
    m_stats.PeriodicProcessResponses();
    EXPECT_EQ( m_stats.GetQueuedResponseCount(), 0u );
    EXPECT_EQ( Row( 0, 1 ), std::vector<std::string>{ "0 0 0 0 0" } );

    m_networkConfig.clusterBatonHeld.Set( true );
    QueryMessage otherBatch;
    QueryMessage314::Request request;
    request.mutable_sensor_stats()->set_batch_id( 77 );
    otherBatch.SetExtensionRequest( request );
    CapturedLog log;
    m_stats.QueueResponse( Answer( otherBatch, { Stats( Hash( 1 ), 1, 1, 0 ) } ) );
    m_stats.QueueResponse( Answer( question, { Stats( 12345, 1, 1, 0 ) } ) );
    m_stats.PeriodicProcessResponses();
    EXPECT_EQ( Row( 0, 1 ), std::vector<std::string>{ "0 0 0 0 0" } );
    EXPECT_EQ( CountFromOutside( "sensor_stats" ), 1 );
    EXPECT_FALSE( log.Contains( "Error processing sensor stats response" ) ) << log.AllText();
}

TEST_F( ServerSensorStatsTest, TheQueueAndARunsRowsAreBounded ) {
    AddSensors( 2 );
    QueryMessage const question = FirstQuestion();
    QueryMessage const small = Answer( question, { Stats( Hash( 1 ), 1, 1, 0 ) } );
    for ( std::uint32_t n = 0; n <= ServerSensorStats::MaxQueuedResponses; ++n ) {
        m_stats.QueueResponse( small );
    }
    EXPECT_EQ( m_stats.GetQueuedResponseCount(), ServerSensorStats::MaxQueuedResponses );
    EXPECT_EQ( Diagnostics( m_stats ).at( "Dropped Responses" ), "1" );
    m_stats.PeriodicProcessResponses();
    EXPECT_EQ( Row( 0, 1 ), std::vector<std::string>{ "100000 1 0 0 0" } );

    // A run reads at most so many batches; the answers of others are dropped.
    m_stats.SetMaxMergeBatchesForTesting( 1 );
    for ( std::uint32_t batch : { 5u, 6u } ) {
        QueryMessage other;
        QueryMessage314::Request request;
        request.mutable_sensor_stats()->set_batch_id( batch );
        other.SetExtensionRequest( request );
        m_stats.QueueResponse(
            Answer( other, { Stats( Hash( 1 ), 1, 1, 0 ), Stats( Hash( 2 ), 1, 1, 0 ) } ) );
    }
    m_stats.PeriodicProcessResponses();
    EXPECT_EQ( Diagnostics( m_stats ).at( "Dropped Statistics" ), "2" );
    EXPECT_EQ( Row( 0, 1 ), std::vector<std::string>{ "100000 1 0 0 0" } );
}

TEST_F( ServerSensorStatsTest,
        CurrentStatisticsAreThoseOfLiveSensorsWithACountInTheCompletedBatch ) {
    Run( "insert into sensors ( id, name ) values ( 1, 'A&amp;B' ), ( 2, 'Plain' ), "
         "( 3, 'Dropped' ), ( 4, 'Silent' )" );
    QueryMessage const question = FirstQuestion();
    m_stats.QueueResponse(
        Answer( question, { Stats( HashedString::Hash( "A&B" ), 2, 3, 1 ),
                            Stats( HashedString::Hash( "Plain" ), 4, 5, 0 ),
                            Stats( HashedString::Hash( "Dropped" ), 1, 1, 0 ) } ) );
    m_stats.PeriodicProcessResponses();
    Run( "update sensors set deleted_flag = 1 where id = 3" );

    auto const summary = []( std::vector<ServerSensorStats::CurrentStats> const& stats ) {
        std::set<std::string> rows;
        for ( ServerSensorStats::CurrentStats const& s : stats ) {
            rows.insert(
                std::to_string( s.sensorId ) + " " + s.sensorName + " " +
                std::to_string( s.stats.what_hash() == HashedString::Hash( s.sensorName ) ) + " " +
                std::to_string( int( s.stats.count() ) ) + " " +
                std::to_string( int( s.stats.real_ms_avg() ) ) );
        }
        return rows;
    };
    // The first batch is its own completed batch until the next one starts.
    std::set<std::string> const expected{ "1 A&B 1 2 3", "2 Plain 1 4 5" };
    EXPECT_EQ( summary( m_stats.GetCurrentStats() ), expected );
    DatabaseConnectionPool::Connection connector = m_pool.GetConection();
    std::vector<ServerSensorStats::CurrentStats> byId;
    m_stats.GetCurrentStatsById( *connector, 2, byId );
    m_stats.GetCurrentStatsById( *connector, 3, byId );
    EXPECT_EQ( summary( byId ), std::set<std::string>{ "2 Plain 1 4 5" } );
    std::vector<ServerSensorStats::CurrentStats> byName;
    m_stats.GetCurrentStatsByName( *connector, "A&amp;B", byName );
    m_stats.GetCurrentStatsByName( *connector, "A&B", byName );
    EXPECT_EQ( summary( byName ), std::set<std::string>{ "1 A&B 1 2 3" } );
    DatabaseConnectionPool::Dispose( connector );

    // A new batch leaves the answered one as the completed batch.
    m_clock.SleepFor( TimeDifference( 14400 ) );
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_EQ( summary( m_stats.GetCurrentStats() ), expected );
    m_clock.SleepFor( TimeDifference( 14400 ) );
    m_stats.PeriodicCreateAndFetchMessages();
    EXPECT_TRUE( m_stats.GetCurrentStats().empty() );
}

}  // namespace
