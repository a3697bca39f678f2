// SensorStatsRepliesTest.cpp - the statistics questions of a batch reach an agent through its
// periodic registration reply, signed by the server, and the agent's answer travels back through
// the report intake into the statistics rows.

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "Server/SensorStats/ServerSensorStatsRecords.h"
#include "Server/Tests/LastReportTestSupport.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "Server/Tests/SignedQuestionSupport.h"

namespace {

class SensorStatsRepliesTest : public RegistrationServiceTest {
protected:
    SensorStatsRepliesTest() : m_key( m_signingKey->NewPublicKey() ) {}

    // The questions of a periodic registration's reply to an agent that has seen statistics
    // messages up to the id.
    std::vector<QueryMessage> RegisterHavingSeen( unsigned highestStatsId ) {
        RequestNetConfigMessage request = MakeAgentRequest( { .buildNumber = 2000 } );
        request.reRegistration = true;
        request.highestSensorStatsID = highestStatsId;
        ReplyEndpoint endpoint( ClientAddress( request.address, request.address ) );
        Service().RequestNetConfigHandler( request, endpoint, nullptr );
        std::vector<QueryMessage> questions;
        for ( Bytes const& datagram : endpoint.Datagrams() ) {
            if ( SplitLabel( datagram ).first.label ==
                 LabelOf<QueryMessage>( IntendedForClientControl() ) ) {
                questions.push_back( DecodePlain<QueryMessage>( datagram ) );
            }
        }
        return questions;
    }

    Owned<PublicKey*, DisposeByDeleting> m_key;
};

TEST_F( SensorStatsRepliesTest, AnAgentIsAskedOnceAndItsAnswerBecomesTheCurrentStatistics ) {
    Run( "insert into sensors ( id, name ) values ( 1, 'Alpha' ), ( 2, 'Beta' )" );
    m_networkConfig.clusterBatonHeld.Set( true );
    m_sensorStats.PeriodicCreateAndFetchMessages();
    unsigned const id = m_sensorStats.GetHighestActiveID();
    ASSERT_NE( id, 0u );

    std::vector<QueryMessage> const questions = RegisterHavingSeen( 0 );
    ASSERT_EQ( questions.size(), 1u );
    QueryMessage const& question = questions[0];
    ExpectSignedBy( question, *m_key );
    QueryMessage314::SensorStatsRequest const request =
        question.GetExtensionRequest().sensor_stats();
    EXPECT_EQ( request.message_id(), id );
    EXPECT_EQ(
        std::vector<std::uint32_t>( request.what_hashes().begin(), request.what_hashes().end() ),
        ( std::vector<std::uint32_t>{ HashedString::Hash( "Alpha" ),
                                      HashedString::Hash( "Beta" ) } ) );
    // An agent that has seen the message is not asked again.
    EXPECT_TRUE( RegisterHavingSeen( id ).empty() );

    // The agent answers as agents do, into the question's extension response, and reports it.
    QueryMessage answer = question;
    answer.serial = 1;
    QueryMessage314::Response response;
    for ( auto const& [name, count] :
          { std::pair<char const*, double>{ "Alpha", 2 }, { "Beta", 5 } } ) {
        QueryMessage314::SensorStats& stats = *response.mutable_sensor_stats()->add_stats();
        stats.set_what_hash( HashedString::Hash( name ) );
        stats.set_count( count );
        stats.set_real_ms_avg( 12 );
    }
    answer.SetExtensionResponse( response );
    EmptyMessageEndpoint agent( Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 40000 ) );
    m_facade.QueryMessageHandler( answer, agent, nullptr );
    EXPECT_EQ( m_sensorStats.GetQueuedResponseCount(), 1u );
    m_sensorStats.PeriodicProcessResponses();

    std::map<std::string, double> counts;
    for ( ServerSensorStats::CurrentStats const& current : m_sensorStats.GetCurrentStats() ) {
        counts[current.sensorName] = current.stats.count();
        EXPECT_EQ( current.stats.real_ms_avg(), 12 );
    }
    EXPECT_EQ( counts, ( std::map<std::string, double>{ { "Alpha", 2 }, { "Beta", 5 } } ) );
}

}  // namespace
