// ChunkMessagesTest.cpp - chunk messages byte for byte with their log forms, and chunk part files
// on disk.

#include "Messages/ChunkMessages.h"

#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/StringUtilities.h"
#include "MessageTestSupport.h"
#include "Messages/PortableTypeNames.h"
#include "Messages/TimeCodecs.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

namespace fs = boost::filesystem;

template <typename T>
Bytes Write( T const& value ) {
    Bytes buffer( 70000 );
    SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, T>::Write(
        AllAsArray( buffer ), HypothesisProtocol_1(), value );
    buffer.resize( out.Fore().size() );
    return buffer;
}

template <typename T>
T Read( Bytes const& bytes ) {
    T value;
    SplitRange<std::uint8_t const*> in = FieldOperator<HypothesisProtocol_1, T>::Read(
        AllAsArray( bytes ), HypothesisProtocol_1(), value );
    EXPECT_TRUE( in.Aft().empty() );
    return value;
}

Bytes operator+( Bytes a, Bytes const& b ) {
    a.insert( a.end(), b.begin(), b.end() );
    return a;
}

Bytes Word( std::uint32_t v ) {
    return { std::uint8_t( v >> 24 ), std::uint8_t( v >> 16 ), std::uint8_t( v >> 8 ),
             std::uint8_t( v ) };
}

}  // namespace

TEST( ProvideChunkMessageTest, ExactBytesAndLogForm ) {
    Bytes const idBytes{ 0xAB, 0x01 };
    ProvideChunkMessage const message( DownloadChunkID( AllAsArray( idBytes ) ), { 'x', 'y', 'z' },
                                       9, 4, true );
    Bytes const bytes =
        Word( 4 ) + Word( 9 ) + Bytes{ 1, 2, 0xAB, 0x01 } + Word( 3 ) + Bytes{ 'x', 'y', 'z' };
    EXPECT_EQ( Write( message ), bytes );
    EXPECT_EQ( Read<ProvideChunkMessage>( bytes ), message );

    Bytes two = bytes;
    two[8] = 2;  // any nonzero octet is true, and is written back as 1
    EXPECT_EQ( Write( Read<ProvideChunkMessage>( two ) ), bytes );

    CapturedLog log;
    KORVEL_LOG( 0, message );
    KORVEL_LOG( 0, ProvideChunkMessage() );
    ASSERT_EQ( log.Statements().size(), 2u );
    EXPECT_EQ( log.Statements()[0].text,
               "Provide chunk msg, chunkid=ab01 size=3 initttl=9 ttl=4 reverse=true" );
    EXPECT_EQ( log.Statements()[1].text,
               "Provide chunk msg, chunkid= size=0 initttl=0 ttl=0 reverse=false" );
    // Registered by its text: the 32-bit FNV-1a hash of "ProvideChunkMessage".
    EXPECT_EQ( NameOf<ProvideChunkMessage>().Number(), 0x808C245Au );
}

TEST( ProvideChunkMessageTest, DataCountBound ) {
    Bytes const head = Word( 1 ) + Word( 1 ) + Bytes{ 0, 0 };
    EXPECT_EQ( Read<ProvideChunkMessage>( head + Word( 65529 ) + Bytes( 65529, 7 ) ).data.size(),
               65529u );
    ProvideChunkMessage target;
    EXPECT_ASSERTION_FAILURE( ( FieldOperator<HypothesisProtocol_1, ProvideChunkMessage>::Read(
                                  AllAsArray( head + Word( 65530 ) + Bytes( 65530, 7 ) ),
                                  HypothesisProtocol_1(), target ) ),
                              "cnt < MAX_DATAGRAM_ON_STREAM_SIZE" );
    EXPECT_THROW( Read<ProvideChunkMessage>( Word( 1 ) + Word( 1 ) + Bytes{ 0, 3, 1 } ),
                  InputRangeTooSmall );
}

// Every name length gets the layout its reader expects: five numbers in this build.
TEST( FileChunkMessageTest, LayoutForEveryNameLength ) {
    ASSERT_GT( TheClientVersion(), kFileChunkThreeNumberVersion );
    for ( std::size_t length = 0; length <= 64; ++length ) {
        SCOPED_TRACE( length );
        FileChunkMessage const message( 2, 1000, 2500, 4, std::string( length, 'n' ), { 5, 6 }, 3 );
        Bytes const bytes = Word( 3 ) + Word( 2 ) + Word( 1000 ) + Word( 2500 ) + Word( 4 ) +
                            Word( std::uint32_t( length ) ) + Bytes( length, 'n' ) + Word( 2 ) +
                            Bytes{ 5, 6 };
        EXPECT_EQ( Write( message ), bytes );
        EXPECT_EQ( Read<FileChunkMessage>( bytes ), message );
    }

    FileChunkMessage const message( 2, 1000, 2500, 4, "ab", { 5 }, 3 );
    Bytes old( 64 );
    old.resize( WriteFileChunkMessage( AllAsArray( old ), message, kFileChunkThreeNumberVersion )
                    .Fore()
                    .size() );
    EXPECT_EQ( old, Word( 3 ) + Word( 2 ) + Word( 1000 ) + Word( 2 ) + Bytes( { 'a', 'b' } ) +
                        Word( 1 ) + Bytes( { 5 } ) );
    FileChunkMessage read;
    ReadFileChunkMessage( AllAsArray( std::as_const( old ) ), read, kFileChunkThreeNumberVersion );
    EXPECT_EQ( read, FileChunkMessage( 2, 1000, 0, 0, "ab", { 5 }, 3 ) );

    std::ostringstream text;
    text << message;
    EXPECT_EQ( text.str(), "File chunk msg, name=ab chunk=2 size=1000 ttl=3" );
}

namespace {

class ChunkFileTest : public ::testing::Test {
protected:
    ChunkFileTest()
        : m_folder( fs::temp_directory_path() / fs::unique_path( "chunks-%%%%-%%%%" ) ) {
        fs::create_directories( m_folder );
    }

    ~ChunkFileTest() override { fs::remove_all( m_folder ); }

    std::string Directory() const { return ( m_folder / "file" ).string(); }

    std::string Part( unsigned n ) const { return Directory() + "/" + std::to_string( n ); }

    fs::path m_folder;
};

}  // namespace

TEST_F( ChunkFileTest, PartFilesAreCreatedAtTheirLengthAndFilled ) {
    // 10 bytes in chunks of 3, two chunks per part: parts of 6 and 4 bytes, the last chunk 1 byte.
    auto chunk = []( std::uint32_t c, Bytes data ) {
        return FileChunkMessage( c, 3, 10, 2, "f", data, 0 );
    };
    CapturedLog log;
    WriteFileChunk( Directory(), chunk( 1, { 'd', 'e', 'f' } ) );
    EXPECT_EQ( FileToString( Part( 0 ) ), std::string( "\0\0\0def", 6 ) );
    EXPECT_TRUE(
        log.Contains( "Failed to open file, try to create it(PFCM): f chunk: 1 size: 3" ) );
    EXPECT_TRUE( log.Contains( "(PFCM)eofPos: 6 start: 3" ) );
    EXPECT_TRUE( log.Contains( "Wrote to file(PFCM): " + Part( 0 ) + " start:1 chunk:1 size:3" ) );
    WriteFileChunk( Directory(), chunk( 3, { 'j' } ) );
    EXPECT_EQ( FileToString( Part( 1 ) ), std::string( "\0\0\0j", 4 ) );
    WriteFileChunk( Directory(), chunk( 0, { 'a', 'b', 'c' } ) );
    WriteFileChunk( Directory(), chunk( 2, { 'g', 'h', 'i' } ) );

    FileChunkMessage const geometry = chunk( 0, {} );
    EXPECT_EQ( ReadFileChunk( Directory(), geometry, 0 ), ( Bytes{ 'a', 'b', 'c' } ) );
    EXPECT_EQ( ReadFileChunk( Directory(), geometry, 2 ), ( Bytes{ 'g', 'h', 'i' } ) );
    EXPECT_EQ( ReadFileChunk( Directory(), geometry, 3 ), ( Bytes{ 'j' } ) );
    EXPECT_TRUE( log.Contains( "Read Chunk: " + Part( 1 ) + " start:3 chunk:1 size:1" ) );

    // A chunk past its part's end fails the check, and the part keeps its bytes.
    EXPECT_ASSERTION_FAILURE(
        WriteFileChunk( Directory(), FileChunkMessage( 3, 5, 10, 2, "f", { 1 }, 0 ) ),
        "chunkStart <= eofPos" );
    EXPECT_EQ( FileToString( Part( 1 ) ), "ghij" );
}

TEST_F( ChunkFileTest, EdgesOfTheGeometry ) {
    CapturedLog log;
    WriteFileChunk( Directory(), FileChunkMessage( 0, 3, 10, 0, "f", { 1 }, 0 ) );
    EXPECT_FALSE( fs::exists( Directory() ) );
    ASSERT_EQ( log.Statements().size(), 1u );
    EXPECT_EQ( log.Statements()[0].text,
               "Not writing chunk for " + Directory() + " because ChunksPerPart is 0." );

    // An empty file reads as nothing without opening a file.
    EXPECT_TRUE(
        ReadFileChunk( Directory(), FileChunkMessage( 0, 3, 0, 2, "f", {}, 0 ), 0 ).empty() );

    // Without part files, chunk c is the file named c, read from its start.
    fs::create_directories( Directory() );
    std::ofstream( Part( 4 ), std::ios::binary ) << "abcdef";
    EXPECT_EQ( ReadFileChunk( Directory(), FileChunkMessage( 0, 3, 30, 0, "f", {}, 0 ), 4 ),
               ( Bytes{ 'a', 'b', 'c' } ) );

    FileChunkMessage const wide( 0, 65530, 200000, 2, "f", {}, 0 );
    EXPECT_ASSERTION_FAILURE( ReadFileChunk( Directory(), wide, 0 ),
                              "msg.ChunkSize() < MAX_DATAGRAM_ON_STREAM_SIZE" );
    EXPECT_ASSERTION_FAILURE(
        ReadFileChunk( Directory(), FileChunkMessage( 0, 65530, 65530, 2, "f", {}, 0 ), 0 ),
        "lastChunkSize < MAX_DATAGRAM_ON_STREAM_SIZE" );
    EXPECT_THROW(
        ReadFileChunk( Directory(), FileChunkMessage( 0, 10, 200000, 2, "f", {}, 0 ), 400 ),
        std::ios_base::failure );
    EXPECT_TRUE( log.Contains( "Failed to Read Chunk: " + Part( 200 ) + " chunk:0 size:10 - " ) );
    // A chunk beyond the end of its part file.
    EXPECT_THROW( ReadFileChunk( Directory(), FileChunkMessage( 0, 3, 30, 0, "f", {}, 0 ), 5 ),
                  std::ios_base::failure );
}

// A message read in the old layout has no part geometry, so it is not written.
TEST_F( ChunkFileTest, OldLayoutMessagesAreNotWritten ) {
    Bytes const old =
        Word( 0 ) + Word( 0 ) + Word( 3 ) + Word( 1 ) + Bytes{ 'f' } + Word( 1 ) + Bytes{ 9 };
    FileChunkMessage message;
    ReadFileChunkMessage( AllAsArray( old ), message, kFileChunkThreeNumberVersion );
    CapturedLog log;
    WriteFileChunk( Directory(), message );
    EXPECT_TRUE( log.Contains( "because ChunksPerPart is 0." ) );
    EXPECT_FALSE( fs::exists( Directory() ) );
}
