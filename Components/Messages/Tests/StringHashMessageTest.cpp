// StringHashMessageTest.cpp - string hash and string retry messages, byte for byte.

#include "Messages/StringHashMessage.h"

#include <utility>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "Foundation/LogStream.h"
#include "MessageTestSupport.h"
#include "Messages/PortableTypeNames.h"
#include "TestSupport/CapturedLog.h"

TEST( StringHashMessageTest, ExactBytesAndRoundTrip ) {
    StringHashMessage const empty;
    EXPECT_EQ( Write( empty ), Bytes( 28, 0 ) );
    EXPECT_EQ( Read<StringHashMessage>( Bytes( 28, 0 ) ), empty );

    StringHashMessage const message( 1, "ab", 2, 3, 4, true, false );
    Bytes bytes = Write( message );
    EXPECT_EQ( bytes, ( Bytes{ 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0,   0,
                               4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b' } ) );
    bytes[19] = 2;  // a tryReport word of 2 reads as true and is written back as 1
    StringHashMessage const read = Read<StringHashMessage>( bytes );
    EXPECT_EQ( read, message );
    bytes[27] = 3;  // one more octet announced than remain
    EXPECT_THROW( Read<StringHashMessage>( bytes ), InputRangeTooSmall );
    EXPECT_EQ( NameOf<StringHashMessage>().Number(), 0x10000u );
}

TEST( StringHashMessageTest, LogForms ) {
    CapturedLog log;
    KORVEL_LOG( 0, StringHashMessage( 5, "x", 5, 1, 7, false, false ) );
    KORVEL_LOG( 0, StringHashMessage( 5, "x", 6, 1, 7, true, false ) );
    StringRetryMessage retry;
    retry.ttl = 9;
    KORVEL_LOG( 0, retry );
    std::vector<CapturedStatement> const statements = log.Statements();
    ASSERT_EQ( statements.size(), 3u );
    EXPECT_EQ( statements[0].text, "string 5 ttl=7 tryReport=0 = \"x\"" );
    EXPECT_EQ( statements[1].text, "string 5 ttl=7 tryReport=1 (parent 6) = \"x\"" );
    EXPECT_EQ( statements[2].text, "retry strings ttl=9" );
}

TEST( StringRetryMessageTest, ListsCountsAndExpiry ) {
    StringRetryMessage empty;
    empty.ttl = 3;
    EXPECT_EQ( Write( empty ), ( Bytes{ 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0 } ) );

    StringRetryMessage retry;
    retry.ttl = 1;
    retry.first = { { EventID{ 7, 8 }, 0 } };
    Bytes const bytes = Write( retry );
    EXPECT_EQ( bytes, ( Bytes{ 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0,
                               0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 0 } ) );
    EXPECT_EQ( Read<StringRetryMessage>( bytes ), retry );
    // A count far beyond the input fails at the first missing entry.
    Bytes huge = bytes;
    huge[4] = 0x7F;
    EXPECT_THROW( Read<StringRetryMessage>( huge ), Assertions::AssertionFailure );

    StringRetryMessageSigned const signedPart( {}, {}, 2,
                                               AbsoluteTimeEpoch() + TimeDifference( 90 ) );
    Bytes const signedBytes = Write( signedPart );
    EXPECT_EQ( Bytes( signedBytes.end() - 4, signedBytes.end() ), ( Bytes{ 0, 0, 0, 1 } ) );
    EXPECT_EQ( Read<StringRetryMessageSigned>( signedBytes ).expiry,
               AbsoluteTimeEpoch() + TimeDifference( 60 ) );
    StringRetryMessageSigned const before( {}, {}, 2, AbsoluteTimeEpoch() - TimeDifference( 600 ) );
    EXPECT_EQ( Write( before ).back(), 0 );
    EXPECT_EQ( Write( StringRetryMessageClear{ 5 } ), ( Bytes{ 0, 0, 0, 5 } ) );
}
