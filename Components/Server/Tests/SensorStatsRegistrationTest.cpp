// SensorStatsRegistrationTest.cpp - the held statistics questions: replacing, adding, picking the
// statistics questions out of a list, and handing an agent the ones it has not seen.

#include <gtest/gtest.h>

#include "Protobuf/QueryMessage314.pb.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Server/SensorStats/ServerSensorStatsRegistration.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/MessageSender.h"

namespace {

// A statistics question of the message id; `serial` tells copies of one id apart.
QueryMessage StatsQuestion( unsigned id, unsigned serial = 0 ) {
    QueryMessage question;
    question.serial = serial;
    QueryMessage314::Request request;
    request.mutable_sensor_stats()->set_message_id( id );
    question.SetExtensionRequest( request );
    return question;
}

class Recorder : public QueryMessageReceiver {
public:
    void Receive( QueryMessage const& message ) override { received.push_back( message ); }

    std::vector<QueryMessage> received;
};

std::vector<unsigned> Ids( std::vector<ServerSensorStatsMessage> const& messages ) {
    std::vector<unsigned> ids;
    for ( ServerSensorStatsMessage const& message : messages ) {
        ids.push_back( message.id );
    }
    return ids;
}

class SensorStatsRegistrationTest : public testing::Test {
protected:
    std::vector<unsigned> Sent( unsigned highestSeen ) {
        Recorder recorder;
        m_registration.SendMessages( highestSeen, recorder );
        std::vector<unsigned> ids;
        for ( QueryMessage const& question : recorder.received ) {
            ids.push_back( question.GetExtensionRequest().sensor_stats().message_id() );
        }
        return ids;
    }

    Posix::ThreadModel m_threads;
    ServerSensorStatsRegistration m_registration{ m_threads };
};

TEST_F( SensorStatsRegistrationTest, ReplaceKeepsTheFirstOfEachIdAndSendsOnlyUnseenIds ) {
    EXPECT_EQ( m_registration.GetLowestActiveID(), 0u );
    EXPECT_EQ( m_registration.GetHighestActiveID(), 0u );
    EXPECT_TRUE( Sent( 0 ).empty() );

    m_registration.Replace( std::vector<ServerSensorStatsMessage>{
        { 7, StatsQuestion( 7, 1 ) }, { 5, StatsQuestion( 5 ) }, { 7, StatsQuestion( 7, 2 ) } } );
    std::vector<ServerSensorStatsMessage> const held = m_registration.GetMessages();
    EXPECT_EQ( Ids( held ), ( std::vector<unsigned>{ 7, 5 } ) );
    EXPECT_EQ( held[0].message.serial, 1u );
    EXPECT_EQ( m_registration.GetLowestActiveID(), 5u );
    EXPECT_EQ( m_registration.GetHighestActiveID(), 7u );
    EXPECT_EQ( Ids( m_registration.GetMessages( { 5, 9 } ) ), std::vector<unsigned>{ 5 } );

    struct {
        unsigned highestSeen;
        std::vector<unsigned> sent;
    } const cases[] = {
        { 0, { 7, 5 } },
        { 6, { 7 } },
        { 7, {} },
        { 0xFFFFFFFF, {} },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.highestSeen );
        EXPECT_EQ( Sent( c.highestSeen ), c.sent );
    }
    CapturedLog log;
    Sent( 6 );
    EXPECT_TRUE( log.Contains( "Send SensorStats ID=7" ) ) << log.AllText();
    EXPECT_FALSE( log.Contains( "Send SensorStats ID=5" ) ) << log.AllText();

    m_registration.Replace( std::vector<ServerSensorStatsMessage>() );
    EXPECT_EQ( m_registration.GetLowestActiveID(), 0u );
    EXPECT_EQ( m_registration.GetHighestActiveID(), 0u );
    EXPECT_TRUE( m_registration.GetMessages().empty() );
}

TEST_F( SensorStatsRegistrationTest, AddNewKeepsAHeldQuestionOverANewOneOfItsId ) {
    m_registration.Replace( std::vector<ServerSensorStatsMessage>{ { 3, StatsQuestion( 3, 1 ) } } );
    m_registration.AddNew( std::vector<QueryMessage>{ StatsQuestion( 3, 2 ), StatsQuestion( 4 ) } );
    std::vector<ServerSensorStatsMessage> const held = m_registration.GetMessages();
    EXPECT_EQ( Ids( held ), ( std::vector<unsigned>{ 3, 4 } ) );
    EXPECT_EQ( held[0].message.serial, 1u );
    EXPECT_EQ( m_registration.GetLowestActiveID(), 3u );
    EXPECT_EQ( m_registration.GetHighestActiveID(), 4u );
}

TEST_F( SensorStatsRegistrationTest, OnlyExtensionQuestionsWithStatisticsRequestsAreTaken ) {
    QueryMessage ordinary;
    QueryMessage otherExtension;
    otherExtension.SetExtensionRequest( QueryMessage314::Request() );
    std::vector<ServerSensorStatsMessage> const made =
        ServerSensorStatsRegistration::MakeStatsMessages(
            { ordinary, StatsQuestion( 9 ), otherExtension } );
    ASSERT_EQ( Ids( made ), std::vector<unsigned>{ 9 } );
    EXPECT_EQ( made[0].message, StatsQuestion( 9 ) );

    // An extension question without its request throws, and the held questions stay.
    m_registration.Replace( made );
    QueryMessage broken( 2, 2, QueryMessage::ExtensionQuestionID, 0, 0, AbsoluteTime( 0 ), {}, {},
                         false, 0, 0, 0, 0, 0, 0, 0, 64000, TimeDifference( 10 ),
                         TimeDifference( 10 ), TimeDifference( 5 ), {}, {}, {}, {}, false, false );
    EXPECT_ANY_THROW(
        m_registration.Replace( std::vector<QueryMessage>{ StatsQuestion( 1 ), broken } ) );
    EXPECT_EQ( Ids( m_registration.GetMessages() ), std::vector<unsigned>{ 9 } );
}

}  // namespace
