// NodeCollectionTest.cpp - nodes, per-question records, their cleaning and the node-state text.

#include "Client/Questions/NodeCollection.h"

#include <limits>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Client/Questions/ObservationText.h"
#include "Foundation/StringUtilities.h"
#include "Messages/HypothesisProtocol.h"

namespace {

AbsoluteTime T( double seconds ) {
    return AbsoluteTime( seconds );
}

QueryMessage Question( std::uint32_t id,
                       AbsoluteTime expiration,
                       std::uint32_t sizeLimit = 64000 ) {
    return QueryMessage( 5, 5, id, 0, 0, expiration, {}, {}, false, 1, 1, 10, 0, 0, 0, 0, sizeLimit,
                         TimeDifference( 0 ), TimeDifference( 0 ), TimeDifference( 0 ), {}, {}, {},
                         {}, false, false );
}

std::string Encoded( QueryMessage const& q ) {
    std::vector<std::uint8_t> buffer( 70000 );
    auto const written =
        HypothesisFields::Put( SplitRange<std::uint8_t*>( Range<std::uint8_t*>(
                                   buffer.data(), buffer.data() + buffer.size() ) ),
                               q );
    return std::string( buffer.begin(), buffer.begin() + written.Fore().size() );
}

Node NodeWithObservation( std::uint32_t address, std::uint32_t sensor ) {
    Node node( address );
    ObservationReport report( address, HashedString( sensor, "sensor" ), {}, false );
    report.longevity.age = { TimeDifference( 1000 ), TimeDifference( 2000 ) };
    report.longevity.valueCount = { 10, 10 };
    report.observations.push_back(
        Observation{ { T( 100 ), T( 100 ) }, { T( 50 ), T( 150 ) }, { { 4, 1 } } } );
    report.strings.insert( ObservedValue{ HashedString( 4, "four" ), {} } );
    node.histories.InsertBySwapping( report );
    return node;
}

TEST( NodeCollectionTest, NodesInTheOrderAdded ) {
    NodeCollection c;
    EXPECT_THROW( c.DefaultNodeAddress(), NoSuchNode );
    EXPECT_THROW( c.GetDefaultNode(), NoSuchNode );
    EXPECT_EQ( NeverCleaned(), c.NextCleaning() );

    c.AddNode( 7, NodeWithObservation( 7, 1 ) );
    c.AddNode( 3, Node( 3 ) );
    EXPECT_THROW( c.AddNode( 7, Node( 99 ) ), NodeAddressIsTaken );
    EXPECT_EQ( 7u, c.DefaultNodeAddress() );
    EXPECT_EQ( 1u, c.GetDefaultNode().histories.Histories().size() );
    EXPECT_THROW( c.AddressToNode( 4 ), NoSuchNode );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 7, 3 } ), c.NodeOrder() );
    EXPECT_EQ( ( Interval<AbsoluteTime>{ T( 1100 ), T( 2100 ) } ), c.NextCleaning() );

    std::string const text = WriteNodeState( c );
    EXPECT_EQ( 0u, text.find( "7\n7\n1\n" ) );
    EXPECT_NE( std::string::npos, text.find( "3\n3\n0\n\n0 2048\n\n" ) );
}

TEST( NodeCollectionTest, QuestionRecords ) {
    NodeCollection c;
    c.MarkTimeFirstSeen( 5, T( 10 ) );
    c.MarkTimeFirstSeen( 5, T( 20 ) );
    EXPECT_EQ( T( 10 ), c.GetTimeFirstSeen( 5 ) );
    EXPECT_EQ( T( 0 ), c.GetTimeFirstSeen( 6 ) );
    c.ClearTimeFirstSeen( 5 );
    EXPECT_EQ( T( 0 ), c.GetTimeFirstSeen( 5 ) );

    c.RecordNewMessageID( 5, 2, 9, T( 100 ) );
    EXPECT_TRUE( c.IsDuplicateMessage( 5, 2, 9 ) );
    EXPECT_FALSE( c.IsDuplicateMessage( 5, 3, 9 ) );
    EXPECT_FALSE( c.IsDuplicateMessage( 6, 2, 9 ) );

    c.MarkLastContributionTime( 8, T( 1 ) );
    c.MarkLastContributionTime( 8, T( 2 ) );
    EXPECT_EQ( T( 2 ), c.GetLastContributionTime( 8 ) );
    EXPECT_EQ( T( 0 ), c.GetLastContributionTime( 9 ) );

    EXPECT_EQ( nullptr, c.GetLastAnswer( 5 ) );
    c.SetLastAnswer( Question( 5, T( 100 ) ), true );
    c.SetLastAnswer( Question( 6, T( 100 ) ), false );
    EXPECT_EQ( 5u, c.GetLastAnswer( 5 )->QuestionID() );
    EXPECT_EQ( nullptr, c.GetLastAnswer( 6 ) ) << "an unverified question's answer is not kept";
}

TEST( NodeCollectionTest, LastAnswersAreCappedOldestFirst ) {
    NodeCollection c;
    for ( std::uint32_t id = 1; id <= NodeCollection::MAX_LAST_ANSWERS; ++id ) {
        c.SetLastAnswer( Question( id, T( 100 ) ), true );
    }
    c.SetLastAnswer( Question( 1, T( 100 ) ), true );  // stored again: now the newest
    c.SetLastAnswer( Question( 5000, T( 100 ) ), true );
    EXPECT_EQ( NodeCollection::MAX_LAST_ANSWERS, c.LastAnswerCount() );
    EXPECT_NE( nullptr, c.GetLastAnswer( 1 ) );
    EXPECT_EQ( nullptr, c.GetLastAnswer( 2 ) );
    EXPECT_NE( nullptr, c.GetLastAnswer( 5000 ) );
}

TEST( NodeCollectionTest, CleaningByExpiry ) {
    AbsoluteTime const now = T( 100000 );
    NodeCollection c;
    c.SetLastAnswer( Question( 1, now - TimeDifference( 60 ) ), true );
    c.SetLastAnswer( Question( 2, now - TimeDifference( 59 ) ), true );
    for ( std::uint32_t id : { 1u, 2u, 3u } ) {
        c.MarkTimeFirstSeen( id, now );
        c.SetDiffCheckTime( id, now );
    }
    c.RecordNewMessageID( 1, 1, 1, now - TimeDifference( 600 ) );
    c.RecordNewMessageID( 2, 1, 1, now - TimeDifference( 599 ) );
    // An expiry years ahead counts as one day ahead.
    c.RecordNewMessageID( 3, 1, 1, now + TimeDifference( 1e9 ) );
    c.MarkLastContributionTime( 1, T( 1 ) );

    c.Clean( now );
    EXPECT_EQ( nullptr, c.GetLastAnswer( 1 ) );
    EXPECT_NE( nullptr, c.GetLastAnswer( 2 ) );
    EXPECT_EQ( T( 0 ), c.GetTimeFirstSeen( 1 ) );
    EXPECT_EQ( now, c.GetTimeFirstSeen( 2 ) );
    EXPECT_EQ( T( 0 ), c.GetTimeFirstSeen( 3 ) ) << "no answer kept for it";
    EXPECT_FALSE( c.GetDiffCheckTime( 1 ).has_value() );
    EXPECT_TRUE( c.GetDiffCheckTime( 2 ).has_value() );
    EXPECT_FALSE( c.IsDuplicateMessage( 1, 1, 1 ) );
    EXPECT_TRUE( c.IsDuplicateMessage( 2, 1, 1 ) );
    EXPECT_TRUE( c.IsDuplicateMessage( 3, 1, 1 ) );
    EXPECT_EQ( T( 1 ), c.GetLastContributionTime( 1 ) );

    c.Clean( now + TimeDifference( 86400 + 599 ) );
    EXPECT_TRUE( c.IsDuplicateMessage( 3, 1, 1 ) );
    c.Clean( now + TimeDifference( 86400 + 600 ) );
    EXPECT_FALSE( c.IsDuplicateMessage( 3, 1, 1 ) );
    EXPECT_EQ( 0u, c.SeenQuestionCount() );
}

TEST( NodeCollectionTest, SmallNodeStateTextsExactly ) {
    EXPECT_EQ( "\n0 2048\n\n", WriteNodeState( NodeCollection() ) );

    NodeCollection c;
    c.AddNode( 7, Node( 7 ) );
    QueryMessage const q = Question( 9, T( 100 ) );
    c.SetLastAnswer( q, true );
    std::string const bytes = Encoded( q );
    std::string const text =
        "7\n7\n0\n\n1 65024\n" + std::to_string( bytes.size() ) + "\n" + bytes + "\n";
    EXPECT_EQ( text, WriteNodeState( c ) );

    NodeCollection read;
    ASSERT_TRUE( ReadNodeState( text, read ) );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 7 } ), read.NodeOrder() );
    ASSERT_NE( nullptr, read.GetLastAnswer( 9 ) );
    EXPECT_EQ( bytes, Encoded( *read.GetLastAnswer( 9 ) ) );
}

TEST( NodeCollectionTest, NodeStateFileRoundTrip ) {
    NodeCollection c;
    c.AddNode( 7, NodeWithObservation( 7, 11 ) );
    c.AddNode( 3, NodeWithObservation( 3, 12 ) );
    c.SetLastAnswer( Question( 9, T( 100 ) ), true );
    c.SetLastAnswer( Question( 4, T( 100 ), 70000 ), true );
    c.MarkTimeFirstSeen( 9, T( 5 ) );
    c.RecordNewMessageID( 9, 1, 2, T( 5 ) );

    boost::filesystem::path const folder = boost::filesystem::temp_directory_path() /
                                           boost::filesystem::unique_path( "nodes-%%%%-%%%%" );
    boost::filesystem::create_directory( folder );
    StringToFile( WriteNodeState( c ), folder / "node-state" );
    NodeCollection read;
    bool const ok = ReadNodeState( FileToString( folder / "node-state" ), read );
    boost::filesystem::remove_all( folder );
    ASSERT_TRUE( ok );

    EXPECT_EQ( c.NodeOrder(), read.NodeOrder() );
    for ( std::uint32_t address : { 7u, 3u } ) {
        EXPECT_EQ( c.AddressToNode( address ), read.AddressToNode( address ) );
    }
    EXPECT_EQ( Encoded( *c.GetLastAnswer( 9 ) ), Encoded( *read.GetLastAnswer( 9 ) ) );
    EXPECT_EQ( Encoded( *c.GetLastAnswer( 4 ) ), Encoded( *read.GetLastAnswer( 4 ) ) );
    EXPECT_EQ( T( 0 ), read.GetTimeFirstSeen( 9 ) ) << "not part of the text";
    EXPECT_FALSE( read.IsDuplicateMessage( 9, 1, 2 ) );
}

TEST( NodeCollectionTest, AnswerBufferSizeIsCappedBothWays ) {
    NodeCollection c;
    // Any peer's question may claim a size limit of 4 GiB.
    c.SetLastAnswer( Question( 9, T( 100 ), 0xFFFFFFFFu ), true );
    std::string const text = WriteNodeState( c );
    EXPECT_EQ( 0u, text.find( "\n1 66554\n" ) );
    NodeCollection read;
    EXPECT_TRUE( ReadNodeState( text, read ) );

    NodeCollection target;
    target.AddNode( 1, Node( 1 ) );
    std::string const oversized = "\n0 66555\n\n";
    EXPECT_FALSE( ReadNodeState( oversized, target ) );
    EXPECT_EQ( 1u, target.DefaultNodeAddress() ) << "unchanged";
    EXPECT_FALSE( ReadNodeState( "\n0 4294967296000\n\n", target ) );
    EXPECT_TRUE( ReadNodeState( "\n0 66554\n\n", target ) );
}

TEST( NodeCollectionTest, DamagedNodeStateTexts ) {
    std::string const bytes = Encoded( Question( 9, T( 100 ) ) );
    std::string const length = std::to_string( bytes.size() );
    NodeCollection target;
    target.AddNode( 1, Node( 1 ) );

    EXPECT_FALSE( ReadNodeState( "7\n7\n0\n\n", target ) ) << "no header";
    EXPECT_FALSE( ReadNodeState( "7\n7\n1\n", target ) ) << "cut inside the node";
    EXPECT_FALSE( ReadNodeState( "\n1 65024\n" + length + "\n" + bytes.substr( 1 ), target ) )
        << "cut inside an answer";
    EXPECT_EQ( 1u, target.DefaultNodeAddress() );

    EXPECT_THROW( ReadNodeState( "\n1 0\n" + length + "\n" + bytes, target ),
                  QueryMessageBufferTooSmall );
    std::string const exact = std::to_string( bytes.size() + 1 );
    EXPECT_TRUE( ReadNodeState( "\n1 " + exact + "\n" + length + "\n" + bytes + "\n", target ) );
    std::string const tooSmall = std::to_string( bytes.size() );
    EXPECT_THROW( ReadNodeState( "\n1 " + tooSmall + "\n" + length + "\n" + bytes, target ),
                  QueryMessageBufferTooSmall );
    EXPECT_THROW( ReadNodeState( "7\n7\n0\n7\n7\n0\n\n0 2048\n", target ), NodeAddressIsTaken );
}

}  // namespace
