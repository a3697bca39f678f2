// DownloadIdentifierTest.cpp - chunk IDs and download identifiers: binary forms byte for byte,
// order, text forms and file names.

#include "Download/DownloadIdentifier.h"

#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/DownloadProtocol.h"
#include "Download/URLHashCreator.h"
#include "Foundation/Hex.h"
#include "Foundation/InStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/OutStream.h"
#include "Foundation/PercentEncoding.h"
#include "Foundation/StreamVersion.h"
#include "Runtime/Cryptosystem.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes Encode( T const& value, std::size_t room = 70000 ) {
    Bytes buffer( room );
    SplitRange<std::uint8_t*> out = FieldOperator<DownloadProtocol, T>::Write(
        AllAsArray( buffer ), DownloadProtocol(), value );
    buffer.resize( out.Fore().size() );
    return buffer;
}

// Decodes all of the bytes.
template <typename T>
T Decode( Bytes const& bytes, T value = T() ) {
    SplitRange<std::uint8_t const*> in =
        FieldOperator<DownloadProtocol, T>::Read( AllAsArray( bytes ), DownloadProtocol(), value );
    EXPECT_TRUE( in.Aft().empty() );
    return value;
}

DownloadChunkID ID( Bytes const& bytes ) {
    return DownloadChunkID( AllAsArray( bytes ) );
}

Bytes operator+( Bytes a, Bytes const& b ) {
    a.insert( a.end(), b.begin(), b.end() );
    return a;
}

Bytes Chars8( std::string const& s ) {
    return Bytes( s.begin(), s.end() );
}

DownloadIdentifier const kSample( "ab", "SHA-512", ID( { 1, 2 } ), { 65025, 132 } );

}  // namespace

TEST( DownloadChunkIDTest, LengthByteThenBytes ) {
    EXPECT_EQ( Encode( DownloadChunkID() ), Bytes{ 0 } );
    EXPECT_EQ( Decode( Bytes{ 0 }, ID( { 9 } ) ), DownloadChunkID() );
    EXPECT_EQ( Encode( ID( { 0xAB, 0 } ) ), ( Bytes{ 2, 0xAB, 0 } ) );
    EXPECT_EQ( Decode<DownloadChunkID>( { 2, 0xAB, 0 } ), ID( { 0xAB, 0 } ) );

    Bytes const longest( 255, 7 );
    EXPECT_EQ( Encode( ID( longest ) ), Bytes{ 255 } + longest );
    EXPECT_ASSERTION_FAILURE(
        Encode( ID( Bytes( 256, 7 ) ) ),
        "bitsInType <= protocol.NumberOfBits() || data >> protocol.NumberOfBits() == 0" );

    DownloadChunkID target = ID( { 5 } );
    EXPECT_THROW( Decode<DownloadChunkID>( { 3, 1, 2 }, target ), InputRangeTooSmall );
    EXPECT_ASSERTION_FAILURE( Decode<DownloadChunkID>( {}, target ),
                              "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft" );
    EXPECT_EQ( target, ID( { 5 } ) );
}

TEST( DownloadChunkIDTest, LabelsTextAndOrder ) {
    EXPECT_EQ( DownloadChunkID().Name(), "" );
    EXPECT_EQ( ID( { 0, 26, 52 } ).Name(), "AAA" );
    EXPECT_EQ( ID( { 25, 27, 2, 3, 4, 5, 6, 7 } ).Name(), "ZBCDEF" );

    std::ostringstream text;
    text << ID( { 0x0F, 0xA0 } ) << '|' << DownloadChunkID() << '|';
    EXPECT_EQ( text.str(), "0fa0||" );
    DownloadChunkID read;
    std::istringstream( "  0FA0 rest" ) >> read;
    EXPECT_EQ( read, ID( { 0x0F, 0xA0 } ) );
    std::istringstream( "" ) >> read;  // a failed stream leaves the ID
    EXPECT_EQ( read, ID( { 0x0F, 0xA0 } ) );
    EXPECT_THROW( std::istringstream( "abc" ) >> read, HexStringHasOddLength );
    EXPECT_THROW( std::istringstream( "zz" ) >> read, NotAHexDigit );

    EXPECT_LT( ID( { 1 } ), ID( { 1, 0 } ) );     // a proper prefix first
    EXPECT_LT( ID( { 0x7F } ), ID( { 0x80 } ) );  // bytes compare unsigned
    EXPECT_FALSE( ID( { 2 } ) < ID( { 1, 9 } ) );
}

TEST( DownloadChunkIDTest, DigestOfData ) {
    InitializeCryptosystemNoFIPS();
    Owned<AuthenticationCreator*, DisposeByDeleting> sha512(
        KorvelCryptosystem()->NewHashCreator( GetProtocol314Hash() ) );
    DownloadChunkID const id( AsOctets( "abc" ), *sha512 );
    EXPECT_EQ( HexEncode( id.AsRange() ),
               "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
               "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f" );
}

TEST( DownloadChunkIDTest, Lists ) {
    std::vector<DownloadChunkID> const none;
    EXPECT_EQ( Encode( none ), ( Bytes{ 0, 0 } ) );
    std::vector<DownloadChunkID> const two{ ID( { 1 } ), DownloadChunkID() };
    EXPECT_EQ( Encode( two ), ( Bytes{ 0, 2, 1, 1, 0 } ) );
    EXPECT_EQ( Decode<std::vector<DownloadChunkID>>( { 0, 2, 1, 1, 0 } ), two );

    // A map chunk: 1,000 IDs of 64 bytes.
    std::vector<DownloadChunkID> const map( 1000, ID( Bytes( 64, 0xEE ) ) );
    Bytes const encoded = Encode( map );
    EXPECT_EQ( encoded.size(), 65002u );
    EXPECT_EQ( Decode<std::vector<DownloadChunkID>>( encoded ), map );

    std::vector<DownloadChunkID> target = two;
    EXPECT_THROW( Decode<std::vector<DownloadChunkID>>( { 0xFF, 0xFF, 0 }, target ),
                  InputRangeTooSmall );
    EXPECT_EQ( target, two );
}

TEST( DownloadIdentifierTest, CompactAndWideSizes ) {
    Bytes const head = Bytes{ 0, 0, 0, 2 } + Chars8( "ab" ) + Bytes{ 0, 0, 0, 7 } +
                       Chars8( "SHA-512" ) + Bytes{ 2, 1, 2 };
    EXPECT_EQ( Encode( kSample ), head + Bytes( { 2, 0, 0, 0xFE, 0x01, 0, 0, 0, 0x84 } ) );
    EXPECT_EQ( Decode<DownloadIdentifier>( Encode( kSample ) ), kSample );

    struct Case {
        std::vector<std::uint64_t> sizes;
        Bytes sizeBytes;
    } const cases[] = {
        { { 0xFFFFFFFE, 1, 2 }, { 3, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 1, 0, 0, 0, 2 } },
        // From 2^32 - 1 on: twice the count plus one, the marker, then 64-bit sizes.
        { { 0xFFFFFFFF, 1, 2 },
          { 7, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0,
            0, 0,    0,    0,    0,    1, 0, 0, 0, 0,    0,    0,    0,    2 } },
        // A map plane beyond 32 bits after a data size within them: wide too, so it reads back.
        { { 100000, 1ull << 32 },
          { 5, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x86, 0xA0, 0, 0, 0, 1, 0, 0, 0, 0 } },
        // Six planes, their total within 64 bits (2^64 - 1 itself leaves no room for maps).
        { { ~0ull - 15, 5, 4, 3, 2, 1 },
          { 13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0,
            0,  0,    0,    0,    0,    0,    5,    0,    0,    0,    0,    0,    0,    0,
            4,  0,    0,    0,    0,    0,    0,    0,    3,    0,    0,    0,    0,    0,
            0,  0,    2,    0,    0,    0,    0,    0,    0,    0,    1 } },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.sizeBytes.size() );
        DownloadIdentifier const id( "ab", "SHA-512", ID( { 1, 2 } ), c.sizes );
        EXPECT_EQ( Encode( id ), head + c.sizeBytes );
        EXPECT_EQ( Decode<DownloadIdentifier>( head + c.sizeBytes ), id );
    }

    // The empty identifier, which messages carry for entries without a download.
    Bytes const empty{ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ( Encode( DownloadIdentifier() ), empty );
    EXPECT_EQ( Decode<DownloadIdentifier>( empty, kSample ), DownloadIdentifier() );


    DownloadIdentifier target = kSample;
    Bytes truncated = Encode( kSample );
    truncated.pop_back();
    EXPECT_ASSERTION_FAILURE( Decode<DownloadIdentifier>( truncated, target ),
                              "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft" );
    EXPECT_THROW( Decode<DownloadIdentifier>( Bytes{ 0, 0, 0, 9, 'a' }, target ),
                  InputRangeTooSmall );
    EXPECT_EQ( target, kSample );
}

// Identifiers that no hash tree makes are refused by every reader, the target unchanged.
TEST( DownloadIdentifierTest, ImpossibleIdentifiersAreRefused ) {
    Bytes const head = Bytes{ 0, 0, 0, 2 } + Chars8( "ab" ) + Bytes{ 0, 0, 0, 7 } +
                       Chars8( "SHA-512" ) + Bytes{ 2, 1, 2 };

    struct Case {
        char const* what;
        Bytes sizeBytes;
    } const cases[] = {
        { "no sizes beside a name", { 0 } },
        { "one size too many", { 2, 0, 0, 0, 5, 0, 0, 0, 1 } },
        { "one size too few", { 1, 0, 0xFE, 0, 1 } },
        { "255 sizes", Bytes{ 255 } + Bytes( 255 * 4, 0 ) },
        { "seven wide sizes", Bytes{ 15, 0xFF, 0xFF, 0xFF, 0xFF } + Bytes( 7 * 8, 0xFF ) },
        { "the marker as the only compact size", { 1, 0xFF, 0xFF, 0xFF, 0xFF } },
        { "the marker in an even count", { 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 3 } },
        // Six planes whose total passes 2^64.
        { "sizes beyond 64 bits",
          Bytes{ 13, 0xFF, 0xFF, 0xFF, 0xFF } + Bytes( 8, 0xFF ) + Bytes( 5 * 8, 0x10 ) },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.what );
        DownloadIdentifier target = kSample;
        EXPECT_THROW( Decode<DownloadIdentifier>( head + c.sizeBytes, target ),
                      InvalidDownloadIdentifier );
        EXPECT_EQ( target, kSample );
    }

    struct Text {
        char const* text;
    } const texts[] = {
        { "ab\nSHA-512  01\n2   5 6\n" },
        { "ab\nSHA-512  01\n0  \n" },
        { "ab\nSHA-512  01\n4294967295   5\n" },
    };

    for ( Text const& t : texts ) {
        SCOPED_TRACE( t.text );
        DownloadIdentifier target = kSample;
        std::istringstream tokens( t.text );
        tokens >> target;
        EXPECT_TRUE( tokens.fail() );
        std::istringstream lines( t.text );
        ReadDownloadIdentifierLines( lines, target );
        EXPECT_TRUE( lines.fail() );
        EXPECT_EQ( target, kSample );
    }

    // A count of 2^64 - 1 in a versioned stream is refused before any size is read.
    std::ostringstream os;
    {
        OutStreamToOStream out( os, MakeStreamVersion( 2017, 5, 25 ) );
        out << kSample;
    }
    std::string text = os.str();
    std::string const count = std::string( 19, ' ' ) + "2 { ";
    text.replace( text.find( count ), count.size(), "18446744073709551615 { " );
    std::istringstream is( text );
    InStreamFromIStream in( is );
    DownloadIdentifier target = kSample;
    EXPECT_THROW( in >> target, InvalidDownloadIdentifier );
    EXPECT_EQ( target, kSample );

    DownloadIdentifier const overflow( "ab", "SHA-512", ID( { 1 } ), { ~0ull, 1, 1, 1, 1, 1 } );
    EXPECT_THROW( overflow.TotalSize(), DownloadSizeOverflow );
}

TEST( DownloadIdentifierTest, SizesAndOrder ) {
    EXPECT_EQ( kSample.DataSize(), 65025u );
    EXPECT_EQ( kSample.MapSize(), 132u );
    EXPECT_EQ( kSample.TotalSize(), 65157u );
    EXPECT_EQ( DownloadIdentifier().DataSize(), 0u );
    EXPECT_EQ( DownloadIdentifier().MapSize(), 0u );

    auto make = []( std::string name, std::vector<std::uint64_t> sizes ) {
        return DownloadIdentifier( name, "SHA-512", ID( { 1 } ), sizes );
    };
    EXPECT_LT( make( "a", { 1, 2 } ), make( "a", { 1, 3 } ) );
    EXPECT_LT( make( "a", { 1 } ), make( "a", { 1, 0 } ) );
    EXPECT_LT( make( "a", { 9 } ), make( "b", { 1 } ) );
    EXPECT_LT( make( "z", { 9 } ), make( "\x80", { 1 } ) );
    EXPECT_FALSE( make( "a", { 1 } ) < make( "a", { 1 } ) );
    EXPECT_NE( make( "a", { 1 } ), make( "a", { 1, 0 } ) );
}

TEST( DownloadIdentifierTest, StandardStreamText ) {
    std::ostringstream text;
    text << kSample;
    EXPECT_EQ( text.str(), "ab\nSHA-512  0102\n2   65025 132\n" );

    DownloadIdentifier const spaced( "my file%", "SHA-512", ID( { 0xFF } ), { 7 } );
    std::ostringstream spacedText;
    spacedText << spaced;
    EXPECT_EQ( spacedText.str(), "my%20file%25\nSHA-512  ff\n1   7\n" );

    std::istringstream in( "\n " + text.str() + spacedText.str() );
    DownloadIdentifier read;
    in >> read;
    EXPECT_EQ( read, kSample );
    EXPECT_EQ( in.peek(), '\n' );  // the final line break is left unread
    in >> read;
    EXPECT_EQ( read, spaced );

    // A size missing at the end of the input leaves the target unchanged.
    std::istringstream missing( "ab\nSHA-512  0102\n2   65025" );
    missing >> read;
    EXPECT_EQ( read, spaced );
    // The end of input alone is no failure.
    std::istringstream atEnd( "ab\nSHA-512  0102\n2   65025 132" );
    atEnd >> read;
    EXPECT_EQ( read, kSample );

    std::istringstream badPercent( "a%2\nSHA-512  01\n0  \n" );
    EXPECT_THROW( badPercent >> read, PercentDecodeFailed );
    EXPECT_EQ( read, kSample );
}

// The writer's own lines read back whole, also where a part is empty and leaves no token.
TEST( DownloadIdentifierTest, ExactLines ) {
    DownloadIdentifier const noName( "", "SHA-512", ID( { 1 } ), { 3 } );
    DownloadIdentifier const cases[] = { kSample, DownloadIdentifier(), noName };
    std::ostringstream text;
    for ( DownloadIdentifier const& id : cases ) {
        text << id << "next\n";
    }
    EXPECT_EQ( text.str().substr( text.str().find( "next" ) + 5, 9 ), "\n  \n0  \nn" );
    std::istringstream in( text.str() );
    for ( DownloadIdentifier const& id : cases ) {
        DownloadIdentifier read = kSample;
        std::string next;
        ReadDownloadIdentifierLines( in, read ) >> next;
        EXPECT_EQ( read, id );
        EXPECT_EQ( next, "next" );
        in.get();
    }

    // The token reader cannot see an empty name: it takes the next line's token instead.
    std::ostringstream empty;
    empty << DownloadIdentifier();
    DownloadIdentifier tokens = kSample;
    std::istringstream( empty.str() ) >> tokens;
    EXPECT_EQ( tokens, kSample );

    struct Malformed {
        char const* text;
    } const malformed[] = {
        { "ab\nSHA-512  01\n2   5\n" },    // a size missing
        { "ab\nSHA-512  01\n1   5 6\n" },  // one too many
        { "ab\nSHA-512\n1   5\n" },        // no separator before the root
        { "ab\nSHA-512  01\n" },           // a line missing
    };

    for ( Malformed const& m : malformed ) {
        SCOPED_TRACE( m.text );
        std::istringstream bad( m.text );
        DownloadIdentifier read = kSample;
        ReadDownloadIdentifierLines( bad, read );
        EXPECT_TRUE( bad.fail() );
        EXPECT_EQ( read, kSample );
    }
}

TEST( DownloadIdentifierTest, VersionedStreamText ) {
    std::ostringstream os;
    OutStreamToOStream out( os, MakeStreamVersion( 2017, 5, 25 ),
                            OutStreamToOStream::OmitVersion() );
    out << kSample;
    std::string const n2 = std::string( 19, ' ' ) + "2 ";
    EXPECT_EQ( os.str(), n2 + "\"ab\" " + std::string( 19, ' ' ) + "7 \"SHA-512\" " + n2 +
                             "[0102] " + n2 + "{ " + std::string( 15, ' ' ) + "65025 " +
                             std::string( 17, ' ' ) + "132 } " );

    std::ostringstream whole;
    OutStreamToOStream versioned( whole, MakeStreamVersion( 2017, 5, 25 ) );
    versioned << kSample << DownloadIdentifier();
    std::istringstream is( whole.str() );
    InStreamFromIStream in( is );
    DownloadIdentifier first, second = kSample;
    in >> first >> second;
    EXPECT_EQ( first, kSample );
    EXPECT_EQ( second, DownloadIdentifier() );
}

TEST( DownloadIdentifierTest, FileNames ) {
    // Root bytes 0, 25, 26, 51, 52, 61 and 62 give a, z, A, Z, 0, 9 and a again.
    DownloadIdentifier const one( "setup.exe", "SHA-512", ID( { 0, 25, 26, 51, 52, 61, 62 } ),
                                  { 5 } );
    EXPECT_EQ( MakeDownloadFilePath( "/d", one, 0 ).string(), "/d/azAZ09a-aa-setup_exe" );
    DownloadIdentifier const three( "x y", "SHA-512", ID( Bytes( 20, 1 ) ), { 5, 1, 1 } );
    EXPECT_EQ( MakeDownloadFilePath( "/d", three, 2 ).string(), "/d/bbbbbbbbbbbbbbbb-cc-x_y" );
}

// URL hashes are told from chunk digests by their length alone.
static_assert( URLHashCreator::IsURLHash( 62 ) && URLHashCreator::IsURLHash( 63 ) );
static_assert( !URLHashCreator::IsURLHash( 61 ) && !URLHashCreator::IsURLHash( 64 ) &&
               !URLHashCreator::IsURLHash( 0 ) );
static_assert( URLHashCreator::IsURLHashSigned( 62 ) && !URLHashCreator::IsURLHashSigned( 63 ) );
