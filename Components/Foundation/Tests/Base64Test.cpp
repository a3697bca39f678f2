// Base64Test.cpp - Base64 filters and one-call functions, whole and piecewise.

#include "Foundation/Base64.h"

#include <random>

#include <gtest/gtest.h>

#include "Foundation/FilteringSink.h"
#include "Foundation/StringSink.h"
#include "Foundation/VectorSink.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes BytesOf( std::string const& text ) {
    return Bytes( text.begin(), text.end() );
}

// Runs the filter with input pieces of at most inStep octets and output room of at most outStep,
// then flushes with the same room: the hardest way to feed a filter.
Bytes FilterInPieces( OctetFilter& filter,
                      Bytes const& input,
                      std::size_t inStep,
                      std::size_t outStep ) {
    Bytes output;
    unsigned char room[16];
    std::size_t at = 0;
    while ( at < input.size() ) {
        std::size_t const n = std::min( inStep, input.size() - at );
        auto const [consumed, produced] =
            filter.Filter( Range<unsigned char const*>( input.data() + at, input.data() + at + n ),
                           Range<unsigned char*>( room, room + outStep ) );
        EXPECT_TRUE( consumed > 0 || produced > 0 ) << "no progress";
        if ( consumed == 0 && produced == 0 ) {
            break;
        }
        output.insert( output.end(), room, room + produced );
        at += consumed;
    }
    for ( std::size_t produced;
          ( produced = filter.Flush( Range<unsigned char*>( room, room + outStep ) ) ) > 0; ) {
        output.insert( output.end(), room, room + produced );
    }
    return output;
}

TEST( Base64Test, EncodesWithPadding ) {
    struct {
        std::string bytes;
        std::string text;
    } const cases[] = {
        { "", "" },
        { "a", "YQ==" },
        { "ab", "YWI=" },
        { "abc", "YWJj" },
        { "abcd", "YWJjZA==" },
        { "\xfb\xff\xbf", "+/+/" },
        { std::string( "\0\0\0", 3 ), "AAAA" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.text, Base64Encode( AsOctets( c.bytes ) ) );
        EXPECT_EQ( c.text, Base64Encode( BytesOf( c.bytes ) ) );
        EXPECT_EQ( BytesOf( c.bytes ), Base64Decode( c.text ) );
    }
}

TEST( Base64Test, DecodesPaddedAndUnpaddedEnds ) {
    struct {
        std::string text;
        std::string bytes;
    } const cases[] = {
        { "YWI=", "ab" },
        { "YWI", "ab" },
        { "YQ==", "a" },
        { "YQ", "a" },
        { "", "" },
        { "YWJjZA", "abcd" },
        // The low bits a short group leaves over are not checked.
        { "YR==", "a" },
        { "YWJ=", "ab" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( BytesOf( c.bytes ), Base64Decode( c.text ) );
    }
}

TEST( Base64Test, RejectsWhatIsNotBase64 ) {
    std::string const cases[] = {
        "Y",        "YWJjZ",                                     // one character in the final group
        "YW=j",     "Y===",     "=QQQ",                          // '=' where a value is needed
        "YQ==YQ==", "YQ=AYWJj",                                  // '=' outside the final group
        "YW Jj",    "YWJj\n",   "YWJj\r\nYWJj", "YW-j", "YW_j",  // the URL-safe alphabet
        "YW*j",     "YW\x80j",  "YW{j",         "YW@j",
    };
    for ( auto const& text : cases ) {
        SCOPED_TRACE( text );
        EXPECT_THROW( Base64Decode( text ), InvalidBase64 );
    }
}

TEST( Base64Test, EveryPieceSizeGivesTheSameResult ) {
    std::mt19937 random( 7 );
    for ( std::size_t length : { 0u, 1u, 2u, 3u, 4u, 5u, 11u, 12u, 13u, 64u, 100u } ) {
        Bytes bytes( length );
        for ( auto& b : bytes ) {
            b = static_cast<unsigned char>( random() );
        }
        std::string const whole = Base64Encode( bytes );
        ASSERT_EQ( ( length + 2 ) / 3 * 4, whole.size() );
        Bytes const text = BytesOf( whole );
        for ( std::size_t inStep = 1; inStep <= 9; ++inStep ) {
            for ( std::size_t outStep = 1; outStep <= 9; ++outStep ) {
                SCOPED_TRACE( std::to_string( length ) + " " + std::to_string( inStep ) + " " +
                              std::to_string( outStep ) );
                Base64Encoder encoder;
                ASSERT_EQ( text, FilterInPieces( encoder, bytes, inStep, outStep ) );
                Base64Decoder decoder;
                ASSERT_EQ( bytes, FilterInPieces( decoder, text, inStep, outStep ) );
                // Unpadded text decodes the same.
                Bytes unpadded = text;
                while ( !unpadded.empty() && unpadded.back() == '=' ) {
                    unpadded.pop_back();
                }
                Base64Decoder unpaddedDecoder;
                ASSERT_EQ( bytes, FilterInPieces( unpaddedDecoder, unpadded, inStep, outStep ) );
            }
        }
    }
}

TEST( Base64Test, PaddingInsideThePiecewiseStreamIsRejected ) {
    for ( std::size_t inStep = 1; inStep <= 9; ++inStep ) {
        SCOPED_TRACE( inStep );
        Base64Decoder decoder;
        EXPECT_THROW( FilterInPieces( decoder, BytesOf( "YQ==YQ==" ), inStep, 16 ), InvalidBase64 );
    }
}

TEST( Base64Test, FilteringSinksRoundTripLargeStreams ) {
    std::mt19937 random( 11 );
    Bytes bytes( 100000 );
    for ( auto& b : bytes ) {
        b = static_cast<unsigned char>( random() );
    }
    // Encode through a chain of sinks in uneven writes, then decode the text the same way.
    Base64Encoder encoder;
    StringSink text;
    FilteringSink encoding( encoder, text );
    Base64Decoder decoder;
    VectorSink decoded;
    FilteringSink decoding( decoder, decoded );
    for ( std::size_t at = 0, step = 1; at < bytes.size();
          at += step, step = step * 7 % 9973 + 1 ) {
        std::size_t const n = std::min( step, bytes.size() - at );
        encoding.Write( Range<unsigned char const*>( bytes.data() + at, bytes.data() + at + n ) );
    }
    encoding.End();
    EXPECT_EQ( Base64Encode( bytes ), text.GetString() );
    std::string const& encoded = text.GetString();
    for ( std::size_t at = 0, step = 1; at < encoded.size();
          at += step, step = step * 5 % 10007 + 1 ) {
        std::size_t const n = std::min( step, encoded.size() - at );
        decoding.Write( AsOctets( encoded.substr( at, n ) ) );
    }
    decoding.End();
    EXPECT_EQ( bytes, decoded.GetVector() );
}

}  // namespace
