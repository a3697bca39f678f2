// CompressionTest.cpp - gzip streams piece by piece and whole-string compression.

#include "Foundation/Compression.h"

#include <zlib.h>

#include <random>

#include <gtest/gtest.h>

namespace {

using Octets = std::vector<std::uint8_t>;

Octets OctetsOf( std::string const& text ) {
    return Octets( text.begin(), text.end() );
}

std::string StringOf( Octets const& octets ) {
    return std::string( octets.begin(), octets.end() );
}

void Append( Octets& out, ConstOctetRange range ) {
    out.insert( out.end(), range.begin(), range.end() );
}

// zlib itself as the reference reader: every gzip member of the input, one after the other.
std::vector<std::string> GunzipMembers( Octets const& compressed ) {
    std::vector<std::string> members;
    std::size_t offset = 0;
    while ( offset < compressed.size() ) {
        z_stream stream = z_stream();
        EXPECT_EQ( Z_OK, inflateInit2( &stream, 31 ) );
        stream.next_in = const_cast<std::uint8_t*>( compressed.data() + offset );
        stream.avail_in = static_cast<uInt>( compressed.size() - offset );
        std::string member;
        int result;
        do {
            char buffer[4096];
            stream.next_out = reinterpret_cast<Bytef*>( buffer );
            stream.avail_out = sizeof buffer;
            result = inflate( &stream, Z_NO_FLUSH );
            member.append( buffer, sizeof buffer - stream.avail_out );
        } while ( result == Z_OK );
        EXPECT_EQ( Z_STREAM_END, result );
        offset = compressed.size() - stream.avail_in;
        inflateEnd( &stream );
        members.push_back( member );
        if ( result != Z_STREAM_END ) {
            break;
        }
    }
    return members;
}

// Varied text that compresses, several times the 16 KiB scratch area.
std::string LongText() {
    std::string text;
    for ( int i = 0; text.size() < 300000; ++i ) {
        text += "line " + std::to_string( i * 7919 % 100003 ) + " of the export\n";
    }
    return text;
}

Octets RandomOctets( std::size_t size ) {
    std::mt19937 generator( 42 );
    Octets octets( size );
    for ( auto& octet : octets ) {
        octet = static_cast<std::uint8_t>( generator() );
    }
    return octets;
}

TEST( DataCompressorTest, OnlyAStartedMemberIsFinished ) {
    DataCompressor compressor( DataCompressor::Text );
    EXPECT_TRUE( compressor.FinishCompression().empty() );
    EXPECT_TRUE( compressor.FinishCompression().empty() );

    // Empty pieces start a member too, which finishes as a valid gzip file of nothing.
    EXPECT_TRUE( compressor.CompressData( ConstOctetRange() ).empty() );
    EXPECT_TRUE( compressor.CompressData( ConstOctetRange() ).empty() );
    Octets compressed;
    Append( compressed, compressor.FinishCompression() );
    EXPECT_EQ( std::vector<std::string>{ "" }, GunzipMembers( compressed ) );
    EXPECT_TRUE( compressor.FinishCompression().empty() );
}

TEST( DataCompressorTest, PiecesMakeOneGzipMember ) {
    std::string const longText = LongText();
    for ( std::string const& text : { std::string( "Hello, world" ), longText } ) {
        // Single octets over the long text would only slow the sanitised build down.
        for ( std::size_t pieceSize : { text.size() < 100 ? std::size_t( 1 ) : std::size_t( 997 ),
                                        std::size_t( 5000 ), text.size() } ) {
            SCOPED_TRACE( text.size() );
            SCOPED_TRACE( pieceSize );
            DataCompressor compressor( DataCompressor::Unknown );
            Octets compressed;
            for ( std::size_t at = 0; at < text.size(); at += pieceSize ) {
                std::string const piece = text.substr( at, pieceSize );
                Append( compressed, compressor.CompressData( AsOctets( piece ) ) );
            }
            Append( compressed, compressor.FinishCompression() );
            ASSERT_GE( compressed.size(), 18u );
            EXPECT_EQ( 0x1F, compressed[0] );
            EXPECT_EQ( 0x8B, compressed[1] );
            EXPECT_EQ( std::vector<std::string>{ text }, GunzipMembers( compressed ) );
        }
    }
}

TEST( DataCompressorTest, ShortInputIsHeldBackUntilFinished ) {
    DataCompressor compressor( DataCompressor::Text );
    std::string const text = "abc";
    Octets compressed;
    // At most the gzip header comes out at first.
    Append( compressed, compressor.CompressData( AsOctets( text ) ) );
    EXPECT_GE( 10u, compressed.size() );
    Append( compressed, compressor.FinishCompression() );
    EXPECT_EQ( std::vector<std::string>{ text }, GunzipMembers( compressed ) );
}

TEST( DataCompressorTest, FinishAndResetStartNewMembers ) {
    DataCompressor compressor( DataCompressor::Binary );
    std::string const first = LongText();
    Octets compressed;
    Append( compressed, compressor.CompressData( AsOctets( first ) ) );
    Append( compressed, compressor.FinishCompression() );
    // The buffer kept from the large member must not leak into the small one.
    Append( compressed, compressor.CompressData( AsOctets( std::string( "second" ) ) ) );
    Append( compressed, compressor.FinishCompression() );
    EXPECT_EQ( ( std::vector<std::string>{ first, "second" } ), GunzipMembers( compressed ) );

    // An abandoned member leaves nothing in the next one.
    Octets afterReset;
    compressor.CompressData( AsOctets( std::string( "abandoned" ) ) );
    compressor.Reset();
    Append( afterReset, compressor.CompressData( AsOctets( std::string( "kept" ) ) ) );
    Append( afterReset, compressor.FinishCompression() );
    EXPECT_EQ( std::vector<std::string>{ "kept" }, GunzipMembers( afterReset ) );
}

TEST( DataDecompressorTest, DecompressesPiecesOfAMember ) {
    std::string const longText = LongText();
    for ( std::string const& text : { longText.substr( 0, 3000 ), longText } ) {
        Octets compressed;
        ASSERT_TRUE( CompressStringGZip( text, compressed ) );
        for ( std::size_t pieceSize :
              { text.size() < 5000 ? std::size_t( 1 ) : std::size_t( 777 ), compressed.size() } ) {
            SCOPED_TRACE( text.size() );
            SCOPED_TRACE( pieceSize );
            DataDecompressor decompressor;
            Octets decompressed;
            for ( std::size_t at = 0; at < compressed.size(); at += pieceSize ) {
                std::size_t const end = std::min( compressed.size(), at + pieceSize );
                Append( decompressed, decompressor.DecompressData( ConstOctetRange(
                                          compressed.data() + at, compressed.data() + end ) ) );
            }
            EXPECT_EQ( text, StringOf( decompressed ) );
        }
    }
}

TEST( DataDecompressorTest, InputAfterTheMemberGivesNothing ) {
    Octets compressed;
    ASSERT_TRUE( CompressStringGZip( "payload", compressed ) );
    compressed.push_back( 'x' );
    DataDecompressor decompressor;
    EXPECT_TRUE( decompressor.DecompressData( AllAsArray( compressed ) ).empty() );
}

TEST( DataDecompressorTest, MalformedInputThrows ) {
    Octets zlibFormat;
    ASSERT_TRUE( CompressStringZLib( "not a gzip member", zlibFormat ) );
    Octets garbage = OctetsOf( "this is not compressed at all" );
    Octets corrupted;
    ASSERT_TRUE( CompressStringGZip( LongText(), corrupted ) );
    corrupted[corrupted.size() / 2] ^= 0xFF;
    for ( Octets const* input : { &zlibFormat, &garbage, &corrupted } ) {
        DataDecompressor decompressor;
        EXPECT_THROW( decompressor.DecompressData( AllAsArray( *input ) ),
                      FailedToDecompressStream );
        // Usable again after a reset.
        decompressor.Reset();
        Octets good;
        ASSERT_TRUE( CompressStringGZip( "fine", good ) );
        ConstOctetRange const out = decompressor.DecompressData( AllAsArray( good ) );
        EXPECT_EQ( "fine", std::string( out.begin(), out.end() ) );
    }
}

TEST( CompressStringTest, GZipOfEmptyInputIsRefused ) {
    Octets output = OctetsOf( "untouched" );
    EXPECT_FALSE( CompressStringGZip( "", output ) );
    EXPECT_EQ( "untouched", StringOf( output ) );
}

TEST( CompressStringTest, GZipRoundTripsTextAndIncompressibleOctets ) {
    Octets const random = RandomOctets( 100000 );
    for ( std::string const& input : { std::string( "a" ), LongText(), StringOf( random ) } ) {
        SCOPED_TRACE( input.size() );
        Octets output;
        ASSERT_TRUE( CompressStringGZip( input, output ) );
        EXPECT_EQ( std::vector<std::string>{ input }, GunzipMembers( output ) );
    }
}

TEST( CompressStringTest, ZLibRoundTrips ) {
    for ( std::string const& input : { std::string(), LongText() } ) {
        Octets output;
        ASSERT_TRUE( CompressStringZLib( input, output ) );
        Octets back( input.size() + 1 );
        uLongf size = back.size();
        ASSERT_EQ( Z_OK, uncompress( back.data(), &size, output.data(), output.size() ) );
        back.resize( size );
        EXPECT_EQ( input, StringOf( back ) );
    }
}

}  // namespace
