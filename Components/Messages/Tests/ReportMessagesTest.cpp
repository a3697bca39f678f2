// ReportMessagesTest.cpp - bytes of the registration request, chunk requests and reports, both
// ways, and their refusals of short input and hostile counts.

#include "Messages/ReportMessages.h"

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "Foundation/LogStream.h"
#include "Messages/RingMessages.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

SocketAddress const kAddress = Posix::MakeIP4SocketAddress( 10, 0, 0, 5, 17472 );

void Append( Bytes& bytes, std::uint32_t value ) {
    for ( int shift = 24; shift >= 0; shift -= 8 ) {
        bytes.push_back( std::uint8_t( value >> shift ) );
    }
}

void Append( Bytes& bytes, Bytes const& more ) {
    bytes.insert( bytes.end(), more.begin(), more.end() );
}

Bytes CounterBytes( ActivityCounters const& counters ) {
    Bytes buffer( 1024 );
    SplitRange<std::uint8_t*> out = SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) << counters;
    buffer.resize( out.Fore().size() );
    return buffer;
}

ActivityCounters SomeCounters() {
    ActivityCounters counters;
    counters.Set( 0, 7 );
    counters.Set( 29, 0x3F );
    return counters;
}

RequestNetConfigMessage SomeRequest( char const* name ) {
    return RequestNetConfigMessage( kAddress, MakeUTF8Text( name ), 0x1000314, SomeCounters(), true,
                                    11, 12, 13, 14, SensorHashSet(), 21, 22, 23, 24 );
}

// Reads bytes into target, which must stay as it was when the read fails.
template <typename T>
void ExpectRefusedAndKept( Bytes const& bytes, T const& kept ) {
    T target = kept;
    EXPECT_ANY_THROW( ( FieldOperator<HypothesisProtocol_1, T>::Read(
        AllAsArray( bytes ), HypothesisProtocol_1(), target ) ) );
    EXPECT_TRUE( target == kept );
}

std::string LogText( RequestChunksMessage const& message ) {
    CapturedLog log;
    KORVEL_LOG( 1, message );
    return log.AllText();
}

DownloadChunkID Chunk( std::uint8_t first, std::uint8_t second ) {
    std::uint8_t const bytes[] = { first, second };
    return DownloadChunkID( Range<std::uint8_t const*>( bytes, bytes + 2 ) );
}

}  // namespace

TEST( RequestNetConfigMessageTest, WritesTheFullFormAndReadsItBack ) {
    RequestNetConfigMessage const request = SomeRequest( "host" );
    Bytes expected = Write( kAddress );
    for ( std::uint32_t value : { 0x1000314u, 1u, 11u, 12u, 13u, 21u, 22u, 23u, 24u } ) {
        Append( expected, value );
    }
    Bytes const counters = CounterBytes( request.counters );
    ASSERT_EQ( counters.size(), 164u );
    Append( expected, counters );
    Append( expected, Bytes{ 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0 } );
    Append( expected, Bytes{ 0, 0, 0, 4, 'h', 'o', 's', 't', 0, 0, 0, 14 } );
    Bytes const bytes = Write( request );
    EXPECT_EQ( bytes, expected );
    EXPECT_TRUE( Read<RequestNetConfigMessage>( bytes ) == request );

    // Without its last field the highest sensor statistics ID reads as 0xFFFFFFFF.
    RequestNetConfigMessage const empty = SomeRequest( "" );
    Bytes shortBytes = Write( empty );
    shortBytes.resize( shortBytes.size() - 4 );
    RequestNetConfigMessage const read = Read<RequestNetConfigMessage>( shortBytes );
    EXPECT_EQ( read.highestSensorStatsID, 0xFFFFFFFFu );
    EXPECT_EQ( read.hostName, "" );
    EXPECT_EQ( read.highestActionStopID, 13u );
}

TEST( RequestNetConfigMessageTest, ReadsTheOlderFormWithoutActionIDs ) {
    Bytes bytes = Write( kAddress );
    for ( std::uint32_t value : { 0x1000091u, 0u, 11u, 21u, 22u, 23u, 24u } ) {
        Append( bytes, value );
    }
    Append( bytes, CounterBytes( SomeCounters() ) );
    Append( bytes, Write( SensorHashSet() ) );
    Append( bytes, Bytes{ 0, 0, 0, 1, 'h', 0, 0, 0, 9 } );
    RequestNetConfigMessage const read = Read<RequestNetConfigMessage>( bytes );
    EXPECT_EQ( read.version, 0x1000091u );
    EXPECT_FALSE( read.reRegistration );
    EXPECT_EQ( read.highestQuestionID, 11u );
    EXPECT_EQ( read.highestActionID, 0u );
    EXPECT_EQ( read.highestActionStopID, 0u );
    EXPECT_EQ( read.databaseEpochHash, 21u );
    EXPECT_EQ( read.superSensorHash, 24u );
    EXPECT_EQ( read.counters.Get( 29 ), 0x3Fu );
    EXPECT_EQ( read.hostName, "h" );
    EXPECT_EQ( read.highestSensorStatsID, 9u );
}

TEST( RequestNetConfigMessageTest, RefusesTruncatedInputAndKeepsTheTarget ) {
    RequestNetConfigMessage const kept = SomeRequest( "kept" );
    Bytes const bytes = Write( SomeRequest( "other" ) );
    // Inside the address, the integers, the counters, the set, the name and the last ID.
    for ( std::size_t size : { std::size_t( 3 ), bytes.size() - 220, bytes.size() - 30,
                               bytes.size() - 16, bytes.size() - 6, bytes.size() - 2 } ) {
        SCOPED_TRACE( size );
        ExpectRefusedAndKept( Bytes( bytes.begin(), bytes.begin() + size ), kept );
    }
}

TEST( RequestNetConfigMessageTest, ComputesTheSuperSensorHashOnlyForATopLevelSet ) {
    auto const make = []( SensorHashSet const& set, unsigned superHash ) {
        return RequestNetConfigMessage( kAddress, MakeUTF8Text( "" ), 0x1000314, ActivityCounters(),
                                        false, 0, 0, 0, 0, set, 0, 0, 0, superHash );
    };
    std::vector<unsigned int> hashes{ 1, 2, 3, 4 };
    SensorHashSet const top( hashes, 0, 0, 2 );
    unsigned const expected = SensorHashSet::MakeHashOfHashes( { 1, 2, 3, 4 } );

    EXPECT_EQ( make( SensorHashSet(), 0 ).superSensorHash, 0u );
    EXPECT_EQ( make( top, 77 ).superSensorHash, 77u );
    CapturedLog log;
    EXPECT_EQ( make( top, 0 ).superSensorHash, expected );
    EXPECT_TRUE( log.Contains( "SuperSensorHash=" + std::to_string( expected ) ) );
    // A received 0 is recomputed from the received set.
    EXPECT_EQ( Read<RequestNetConfigMessage>( Write( make( top, 0 ) ) ).superSensorHash, expected );
}

TEST( RequestChunksMessageTest, BytesBothWaysAndLogForm ) {
    EXPECT_EQ( Write( RequestChunksMessage() ), Bytes( 13, 0 ) );

    RequestChunksMessage const message( { Chunk( 0xAA, 0xBB ), Chunk( 1, 2 ) }, 7, 5, true );
    Bytes const expected{ 0, 0, 0, 5, 0, 0, 0, 7, 1, 0, 0, 0, 2, 2, 0xAA, 0xBB, 2, 1, 2 };
    EXPECT_EQ( Write( message ), expected );
    EXPECT_EQ( Read<RequestChunksMessage>( expected ), message );

    Bytes anyNonZero = expected;
    anyNonZero[8] = 0x80;
    EXPECT_TRUE( Read<RequestChunksMessage>( anyNonZero ).reverse );

    EXPECT_NE(
        LogText( message ).find( "Request chunks msg, chunkcnt=2 initttl=7 ttl=5 reverse=true" ),
        std::string::npos );
}

TEST( RequestChunksMessageTest, RefusesHostileCountsWithoutReserving ) {
    auto const header = []( std::uint32_t count ) {
        Bytes bytes( 9, 0 );
        Append( bytes, count );
        return bytes;
    };
    // The largest count is accepted when its identifiers are there.
    Bytes largest = header( 65529 );
    for ( int i = 0; i < 65529; ++i ) {
        Append( largest, Bytes{ 1, std::uint8_t( i ) } );
    }
    EXPECT_EQ( Read<RequestChunksMessage>( largest ).chunks.size(), 65529u );

    RequestChunksMessage const kept( { Chunk( 3, 4 ) }, 2, 1, false );
    RequestChunksMessage target = kept;
    EXPECT_ASSERTION_FAILURE( ( FieldOperator<HypothesisProtocol_1, RequestChunksMessage>::Read(
                                  AllAsArray( header( 65530 ) ), HypothesisProtocol_1(), target ) ),
                              "chunkCount < MAX_DATAGRAM_ON_STREAM_SIZE" );
    EXPECT_EQ( target, kept );
    // A count below the limit but beyond the input, and a short identifier.
    ExpectRefusedAndKept( header( 65529 ), kept );
    Bytes shortID = header( 1 );
    Append( shortID, Bytes{ 5, 1, 2 } );
    ExpectRefusedAndKept( shortID, kept );
    ExpectRefusedAndKept( Bytes( 8, 0 ), kept );
}

TEST( ReportMessagesTest, LogFileAndFileChunkBytes ) {
    ReportLogMessage const log( MakeUTF8Text( "line" ) );
    Bytes const logBytes{ 0, 0, 0, 4, 'l', 'i', 'n', 'e' };
    EXPECT_EQ( Write( log ), logBytes );
    EXPECT_EQ( Read<ReportLogMessage>( logBytes ), log );

    ReportFileMessage const file( MakeUTF8Text( "f" ), 0x0102 );
    Bytes const fileBytes{ 0, 0, 1, 2, 0, 0, 0, 1, 'f' };
    EXPECT_EQ( Write( file ), fileBytes );
    EXPECT_EQ( Read<ReportFileMessage>( fileBytes ), file );

    RequestFileChunks const chunks( "n", { 9, 8 } );
    Bytes const chunkBytes{ 0, 0, 0, 1, 'n', 0, 0, 0, 2, 9, 8 };
    EXPECT_EQ( Write( chunks ), chunkBytes );
    EXPECT_EQ( Read<RequestFileChunks>( chunkBytes ), chunks );

    // Text lengths and byte counts beyond the input.
    ExpectRefusedAndKept( Bytes{ 0, 0, 0, 5, 'l' }, log );
    ExpectRefusedAndKept( Bytes{ 0, 0, 1, 2, 0, 0, 0, 9 }, file );
    ExpectRefusedAndKept( Bytes{ 0, 0, 0, 0, 0, 0, 0, 3, 1 }, chunks );
    RequestFileChunks target = chunks;
    Bytes const hostile{ 0, 0, 0, 0, 0, 0, 0xFF, 0xFA };
    EXPECT_ASSERTION_FAILURE( ( FieldOperator<HypothesisProtocol_1, RequestFileChunks>::Read(
                                  AllAsArray( hostile ), HypothesisProtocol_1(), target ) ),
                              "cnt < MAX_DATAGRAM_ON_STREAM_SIZE" );
    EXPECT_EQ( target, chunks );
}
