// ProvidedURLChunkTest.cpp - unsigned and signed URL chunks: the layout, the version mapping and
// the binding of a signed answer to the URL hash it arrived under.

#include "Messages/ProvidedURLChunk.h"

#include <gtest/gtest.h>

#include "Cryptosystem/HashAlgorithms.h"
#include "Download/DownloadProtocol.h"
#include "MessageTestSupport.h"
#include "Messages/LabeledBlock.h"
#include "SigningKey.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

Bytes operator+( Bytes a, Bytes const& b ) {
    a.insert( a.end(), b.begin(), b.end() );
    return a;
}

DownloadIdentifier const kIdentifier( "name",
                                      "SHA-512",
                                      DownloadChunkID( AsOctets( "root" ) ),
                                      { 100 } );
AbsoluteTime const kExpiration( 1234.5 );

Bytes Hash( std::size_t size, std::uint8_t fill ) {
    return Bytes( size, fill );
}

class ProvidedURLChunkTest : public ::testing::Test {
protected:
    ProvidedURLChunkTest() : m_verifier( m_key.Public().NewVerifier( GetProtocol314Hash() ) ) {}

    Bytes Signed( Bytes const& chunkID,
                  ProvidedURLChunkAPIVersions::Versions version,
                  DownloadIdentifier const& identifier = kIdentifier ) {
        Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
        SplitRange<std::uint8_t*> out =
            SerializeURLChunkWithSig( AllAsArray( buffer ), AllAsArray( chunkID ), "http://a/b",
                                      identifier, kExpiration, m_key.Signer(), version );
        buffer.resize( out.Fore().size() );
        return buffer;
    }

    ProvidedURLChunk Parse( Bytes const& bytes,
                            Bytes const& chunkID,
                            ProvidedURLChunkAPIVersions::Versions version ) {
        return ParseURLChunkAndVerify( AllAsArray( bytes ), *m_verifier, AllAsArray( chunkID ),
                                       version );
    }

    // The text of the DetailedException that parsing throws, or "" when it succeeds.
    std::string Refusal( Bytes const& bytes,
                         Bytes const& chunkID,
                         ProvidedURLChunkAPIVersions::Versions version ) {
        try {
            Parse( bytes, chunkID, version );
        } catch ( DetailedException const& failure ) {
            return failure.what();
        }
        return "";
    }

    SigningKey m_key;
    Owned<AuthenticationVerifier*, DisposeByDeleting> m_verifier;
};

}  // namespace

TEST( ProvidedURLChunkVersionTest, SettingsMapping ) {
    struct Case {
        unsigned value;
        bool fallback;
        unsigned version;
    } const cases[] = {
        { 1, false, 1 }, { 1, true, 1 },  // a configured version 1 is still honoured
        { 2, false, 2 }, { 0, true, 2 },  // signatures required and no version configured: the ID
                                          // is signed too
        { 7, true, 2 },  { 3, false, 0 }, { 0, false, 0 },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( testing::Message() << c.value << " " << c.fallback );
        EXPECT_EQ( unsigned( ParseProvidedURLChunkAPIVersion( c.value, c.fallback ) ), c.version );
    }
}

TEST( ProvidedURLChunkVersionTest, UnsignedForm ) {
    Bytes buffer( 256 );
    SplitRange<std::uint8_t*> out =
        SerializeURLChunkNoSig( AllAsArray( buffer ), "u", kIdentifier, kExpiration );
    buffer.resize( out.Fore().size() );
    Bytes identifierBytes( 64 );
    identifierBytes.resize( FieldOperator<DownloadProtocol, DownloadIdentifier>::Write(
                                AllAsArray( identifierBytes ), DownloadProtocol(), kIdentifier )
                                .Fore()
                                .size() );
    // 2001-01-01T00:20:34.5 is 978,308,434.5 s after 1970.
    Bytes const time{ 0x41, 0xCD, 0x27, 0xE6, 0xA9, 0x40, 0x00, 0x00 };
    EXPECT_EQ( buffer, Bytes( { 0, 0, 0, 1, 'u' } ) + identifierBytes + time );

    ProvidedURLChunk const chunk = ParseURLChunkNoVerify( AllAsArray( buffer + Bytes{ 9, 9 } ) );
    EXPECT_EQ( chunk.url, "u" );
    EXPECT_EQ( chunk.downloadIdentifier, kIdentifier );
    EXPECT_EQ( chunk.expiration, kExpiration );
    EXPECT_THROW( ParseURLChunkNoVerify( AllAsArray( Bytes{ 0, 0, 0, 2, 'u' } ) ),
                  InputRangeTooSmall );
}

TEST_F( ProvidedURLChunkTest, SignedLayout ) {
    Bytes const bytes = Signed( Hash( 62, 1 ), ProvidedURLChunkAPIVersions::V2 );
    // The labelled block: its length, the label of Protobuf314Message for client control (the
    // FNV-1a hash of the name, 0xB920D121, XOR 3), then the message with its length.
    std::uint32_t const length =
        std::uint32_t( bytes[0] ) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    EXPECT_EQ( Bytes( bytes.begin() + 4, bytes.begin() + 12 ),
               ( Bytes{ 0, 0, 0, 1, 0xB9, 0x20, 0xD1, 0x22 } ) );
    std::uint32_t const carried =
        std::uint32_t( bytes[12] ) << 24 | bytes[13] << 16 | bytes[14] << 8 | bytes[15];
    EXPECT_EQ( carried, length - 12 );
    // Then the token with its length, and nothing else.
    std::size_t const tokenAt = 4 + length;
    std::uint32_t const tokenLength = std::uint32_t( bytes[tokenAt] ) << 24 |
                                      bytes[tokenAt + 1] << 16 | bytes[tokenAt + 2] << 8 |
                                      bytes[tokenAt + 3];
    EXPECT_EQ( bytes.size(), tokenAt + 4 + tokenLength );

    ProvidedURLChunk const chunk = Parse( bytes, Hash( 62, 1 ), ProvidedURLChunkAPIVersions::V2 );
    EXPECT_EQ( chunk.url, "http://a/b" );
    EXPECT_EQ( chunk.downloadIdentifier, kIdentifier );
    EXPECT_EQ( chunk.expiration, kExpiration );

    // A default identifier travels as nothing and reads back as the default.
    EXPECT_EQ(
        Parse( Signed( Hash( 62, 1 ), ProvidedURLChunkAPIVersions::V2, DownloadIdentifier() ),
               Hash( 62, 1 ), ProvidedURLChunkAPIVersions::V2 )
            .downloadIdentifier,
        DownloadIdentifier() );
    EXPECT_ASSERTION_FAILURE( Signed( Hash( 20, 1 ), ProvidedURLChunkAPIVersions::V2 ),
                              "URLHashCreator::IsURLHash( chunkID.size() )" );
}

TEST_F( ProvidedURLChunkTest, SignedChunkIDsBindTheAnswerToItsURL ) {
    Bytes const bound = Signed( Hash( 62, 1 ), ProvidedURLChunkAPIVersions::V2 );
    Bytes otherURL = Hash( 62, 1 );
    otherURL[61] = 2;
    Bytes longer = Hash( 63, 1 );  // begins with the signed ID

    struct Case {
        char const* what;
        Bytes received;
        char const* refusal;
    } const cases[] = {
        { "same ID", Hash( 62, 1 ), "" },
        { "another URL's hash", otherURL, "Received ChunkID does not match signed ChunkID" },
        { "a longer hash with the signed one as prefix", longer,
          "Received ChunkID does not match signed ChunkID" },
        { "not a URL hash", Hash( 20, 1 ), "Cannot verify ChunkID which is not a URLChunk" },
        { "a chunk digest", Hash( 64, 1 ), "Cannot verify ChunkID which is not a URLChunk" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.what );
        EXPECT_EQ( Refusal( bound, c.received, ProvidedURLChunkAPIVersions::V2 ), c.refusal );
        EXPECT_EQ( Refusal( bound, c.received, ProvidedURLChunkAPIVersions::V1 ), c.refusal );
    }

    // Version 1 signs no ID: such a chunk is read only where version 1 is asked for.
    Bytes const unbound = Signed( Hash( 20, 1 ), ProvidedURLChunkAPIVersions::V1 );
    EXPECT_EQ( Refusal( unbound, otherURL, ProvidedURLChunkAPIVersions::V1 ), "" );
    EXPECT_EQ( Refusal( unbound, otherURL, ProvidedURLChunkAPIVersions::V2 ),
               "Server supports signing URL ChunkIDs, but did not receive a signed ChunkID" );
    EXPECT_EQ( Refusal( Signed( Hash( 63, 1 ), kDefaultProvidedURLChunkAPIVersion ), Hash( 62, 1 ),
                        ProvidedURLChunkAPIVersions::V2 ),
               "Received ChunkID does not match signed ChunkID" );
}

TEST_F( ProvidedURLChunkTest, RefusedBeforeAnyFieldIsRead ) {
    Bytes tampered = Signed( Hash( 62, 1 ), ProvidedURLChunkAPIVersions::V2 );
    tampered.back() ^= 1;
    EXPECT_ANY_THROW( Parse( tampered, Hash( 62, 1 ), ProvidedURLChunkAPIVersions::V2 ) );
    EXPECT_ASSERTION_FAILURE( Parse( {}, Hash( 62, 1 ), ProvidedURLChunkAPIVersions::V2 ),
                              "!data.empty()" );

    // A signed block whose carried message is empty, or no chunk message at all.
    auto signedCarrying = [this]( std::string const& data ) {
        Protobuf314Message carried;
        carried.data = data;
        AuthenticatedBlock const block( m_key.Signer(), HypothesisProtocol_1(),
                                        IntendedForClientControl(), carried );
        Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
        buffer.resize( FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Write(
                           AllAsArray( buffer ), HypothesisProtocol_1(), block )
                           .Fore()
                           .size() );
        return buffer;
    };
    EXPECT_EQ( Refusal( signedCarrying( "" ), Hash( 62, 1 ), ProvidedURLChunkAPIVersions::V2 ),
               "ProvidedURLChunk data was empty" );
    EXPECT_EQ( Refusal( signedCarrying( "\xFF" ), Hash( 62, 1 ), ProvidedURLChunkAPIVersions::V2 ),
               "Failed to parse ProvidedURLChunk" );
}
