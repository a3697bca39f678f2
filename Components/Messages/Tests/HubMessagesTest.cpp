// HubMessagesTest.cpp - hub messages as exact bytes, the first-kind rule of registration data,
// signed items carried in their blocks, and the reset-id limit.

#include "Messages/HubMessages.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Messages/SignedPair.h"
#include "QueryTestSupport.h"
#include "SigningKey.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes Write( T const& value ) {
    Bytes buffer( 200000 );
    SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, T>::Write(
        AllAsArray( buffer ), HypothesisProtocol_1(), value );
    buffer.resize( out.Fore().size() );
    return buffer;
}

template <typename T>
void ReadInto( Bytes const& bytes, T& value ) {
    SplitRange<std::uint8_t const*> in = FieldOperator<HypothesisProtocol_1, T>::Read(
        AllAsArray( bytes ), HypothesisProtocol_1(), value );
    EXPECT_EQ( in.Aft().size(), 0u );
}

std::unique_ptr<HubRegistrationDataMessage> ReadRegistrationData( Bytes const& bytes ) {
    auto message = std::make_unique<HubRegistrationDataMessage>();
    ReadInto( bytes, *message );
    return message;
}

// 2010-01-01 as the time codec writes it: 1262304000 seconds since 1970.
AbsoluteTime const kStamp( 1262304000.0 - 978307200.0 );
Bytes const kStampBytes = { 0x41, 0xD2, 0xCF, 0x4E, 0xC0, 0, 0, 0 };

QueryMessage SampleQuestion() {
    QuestionParts parts;
    parts.questionID = 31;
    parts.Columns( 1 );
    return parts.Build();
}

TEST( HubMessagesTest, SmallMessagesAsExactBytes ) {
    EXPECT_EQ( Write( HubGetRegistrationDataMessage( true, 5 ) ), ( Bytes{ 1, 0, 0, 0, 5 } ) );
    HubGetRegistrationDataMessage request;
    ReadInto( Bytes{ 7, 0, 0, 1, 0 }, request );
    EXPECT_EQ( request, HubGetRegistrationDataMessage( true, 256 ) );

    EXPECT_TRUE( Write( HubGetChunkRequestsMessage() ).empty() );
    EXPECT_TRUE( Write( HubGetLastReportsMessage() ).empty() );
    EXPECT_TRUE( Write( HubGetReportsMessage() ).empty() );
    EXPECT_TRUE( Write( HubGetStringsMessage() ).empty() );
    HubGetStringsMessage strings;
    ReadInto( Bytes(), strings );

    HubClientStatusMessage const status(
        kStamp,
        ClientAddress( Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 17472 ), SocketAddress() ) );
    Bytes const statusBytes = Write( status );
    EXPECT_EQ( Bytes( statusBytes.begin(), statusBytes.begin() + 8 ), kStampBytes );
    EXPECT_EQ( Bytes( statusBytes.end() - 2, statusBytes.end() ), ( Bytes{ 0, 0 } ) );
    HubClientStatusMessage statusBack;
    ReadInto( statusBytes, statusBack );
    EXPECT_TRUE( statusBack.address == status.address );
    EXPECT_EQ( statusBack.registrationTime, kStamp );

    HubSendZoneServerDataMessage zone;
    zone.payload.data = "ab";
    EXPECT_EQ( Write( zone ), ( Bytes{ 0, 0, 0, 2, 'a', 'b' } ) );
}

TEST( HubMessagesTest, ResetIdsAreBoundedBeforeTheyAreRead ) {
    EXPECT_EQ( Write( HubResetIDsMessage() ), ( Bytes{ 0, 0, 0, 0 } ) );
    HubResetIDsMessage const two( { 1, 0x01020304 } );
    Bytes const bytes = Write( two );
    EXPECT_EQ( bytes, ( Bytes{ 0, 0, 0, 2, 0, 0, 0, 1, 1, 2, 3, 4 } ) );
    HubResetIDsMessage back;
    ReadInto( bytes, back );
    EXPECT_EQ( back.ids, two.ids );

    // 65,529 passes the count check and then needs that many ids; 65,530 fails it.
    HubResetIDsMessage target;
    EXPECT_THROW( ReadInto( Bytes{ 0, 0, 0xFF, 0xF9 }, target ), InputRangeTooSmall );
    Bytes full = { 0, 0, 0xFF, 0xF9 };
    full.resize( 4 + 4 * 65529, 0 );
    ReadInto( full, target );
    EXPECT_EQ( target.ids.size(), 65529u );
    EXPECT_ASSERTION_FAILURE( ReadInto( Bytes{ 0, 0, 0xFF, 0xFA }, target ),
                              "idCount < MAX_DATAGRAM_ON_STREAM_SIZE" );
    EXPECT_EQ( target.ids.size(), 65529u );
}

TEST( HubMessagesTest, CommitMessageIsTheHeadAlone ) {
    HubRegistrationDataMessage const commit( kStamp, true, 3 );
    Bytes const bytes = Write( commit );
    Bytes expected = kStampBytes;
    expected.insert( expected.end(), { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 3 } );
    EXPECT_EQ( bytes, expected );
    auto const back = ReadRegistrationData( bytes );
    EXPECT_TRUE( back->commitFlag );
    EXPECT_TRUE( back->diffFlag );
    EXPECT_EQ( back->count, 3u );
    EXPECT_EQ( back->stamp, kStamp );

    // Without any flag the message reads back as the default, whatever it carried.
    Bytes bare = bytes;
    bare[16] = 0;
    auto const plain = ReadRegistrationData( bare );
    EXPECT_FALSE( plain->diffFlag );
    EXPECT_EQ( plain->count, 0u );
    EXPECT_EQ( plain->stamp, AbsoluteTime() );
}

TEST( HubMessagesTest, TheFirstSetKindFlagChoosesThePayload ) {
    auto message =
        std::make_unique<HubRegistrationDataMessage>( kStamp, SampleQuestion(), false, false, 0 );
    message->actionFlag = true;
    message->action.first.ttl = 9;
    Bytes const bytes = Write( *message );
    EXPECT_EQ( Bytes( bytes.begin() + 8, bytes.begin() + 22 ),
               ( Bytes{ 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0 } ) );
    EXPECT_EQ( Bytes( bytes.begin() + 22, bytes.end() ), Write( SampleQuestion() ) );
    auto const back = ReadRegistrationData( bytes );
    EXPECT_TRUE( back->questionFlag );
    EXPECT_FALSE( back->actionFlag );
    EXPECT_EQ( back->action.first.ttl, 0u );
    EXPECT_EQ( back->question, SampleQuestion() );

    StringRetryMessage retry;
    retry.ttl = 4;
    retry.first.push_back( { EventID{ 1, 2 }, 3u } );
    auto const item =
        std::make_unique<HubRegistrationDataMessage>( kStamp, retry, false, false, 0 );
    EXPECT_EQ( ReadRegistrationData( Write( *item ) )->stringRetry, retry );
}

TEST( HubMessagesTest, SignedItemsTravelInsideTheirBlocks ) {
    SigningKey key;
    AddSensorMessageSigned const sensor( "OS", "q", 60, 2, 3, true, false, true, 1.0, 0x11, 0x22,
                                         0x21, 0x23 );
    auto const sensorBlock =
        std::make_unique<AuthenticatedBlock>( MakeSignedBlock( key.Signer(), sensor ) );
    auto const item = std::make_unique<HubRegistrationDataMessage>(
        kStamp, HubRegistrationDataMessage::SensorPair( AddSensorMessageClear( 1 ), sensor ),
        *sensorBlock, false, false, 0 );
    Bytes const bytes = Write( *item );
    // The head, the clear half, then the block: the signed half is not written a second time.
    Bytes expected( bytes.begin(), bytes.begin() + 22 );
    expected.insert( expected.end(), { 0, 0, 0, 1 } );
    Bytes const blockBytes = Write( *sensorBlock );
    expected.insert( expected.end(), blockBytes.begin(), blockBytes.end() );
    EXPECT_EQ( bytes, expected );

    auto const back = ReadRegistrationData( bytes );
    EXPECT_TRUE( back->sensorFlag );
    EXPECT_EQ( back->sensor.first.ttl, 1u );
    EXPECT_EQ( back->sensor.second, sensor );
    EXPECT_EQ( Write( back->authenticatedBlock ), blockBytes );

    ActionMessageSigned const action( 7, {}, "ls", 60, SampleQuestion() );
    auto const actionBlock =
        std::make_unique<AuthenticatedBlock>( MakeSignedBlock( key.Signer(), action ) );
    auto const actionItem = std::make_unique<HubRegistrationDataMessage>(
        kStamp, HubRegistrationDataMessage::ActionPair( ActionMessageClear( 1 ), action ),
        *actionBlock, false, false, 0 );
    auto const actionBack = ReadRegistrationData( Write( *actionItem ) );
    EXPECT_TRUE( actionBack->actionFlag );
    EXPECT_EQ( actionBack->action.second, action );

    ClientSetting numeric;
    numeric.numericValue = 600;
    ClientSettingMessageSigned const setting( "Period", numeric );
    auto const settingBlock =
        std::make_unique<AuthenticatedBlock>( MakeSignedBlock( key.Signer(), setting ) );
    auto const settingItem = std::make_unique<HubRegistrationDataMessage>(
        kStamp, HubRegistrationDataMessage::SettingPair( ClientSettingMessageClear{ 1 }, setting ),
        *settingBlock, false, false, 0 );
    EXPECT_EQ( ReadRegistrationData( Write( *settingItem ) )->setting.second, setting );

    // A signed kind whose block holds no signed half fails to read and leaves the target.
    Bytes truncated( bytes.begin(), bytes.begin() + 26 );
    truncated.insert( truncated.end(), { 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0 } );
    auto target = std::make_unique<HubRegistrationDataMessage>( kStamp, true, 3 );
    EXPECT_THROW( ReadInto( truncated, *target ), Assertions::AssertionFailure );
    EXPECT_TRUE( target->commitFlag );
    EXPECT_EQ( target->count, 3u );
}

}  // namespace
