// HTTPHeadersTest.cpp - header fields: trimming, case-insensitive lookup, loading, rendering and
// refused line breaks.

#include "HTTP/HTTPHeaders.h"

#include <gtest/gtest.h>

namespace {

TEST( HTTPHeadersTest, FieldsAreTrimmedOfPosixWhiteSpace ) {
    HeaderField const field( "  Content-Type\t", " text/xml \r" );
    EXPECT_EQ( "Content-Type", field.name );
    EXPECT_EQ( "text/xml", field.value );
    EXPECT_EQ( "", HeaderField( "a", " \v\f " ).value );
}

TEST( HTTPHeadersTest, LineBreaksAndNulInsideAFieldAreRefused ) {
    std::string const bad[] = { "a\r\nInjected: 1", "a\nb", "a\rb", std::string( "a\0b", 3 ) };
    for ( auto const& text : bad ) {
        SCOPED_TRACE( text );
        HTTPHeaders headers;
        EXPECT_THROW( headers.AddHeader( "X", text ), InvalidHTTPHeaderField );
        EXPECT_THROW( headers.AddHeader( text, "1" ), InvalidHTTPHeaderField );
        EXPECT_THROW( headers.SetHeader( "X", text ), InvalidHTTPHeaderField );
        EXPECT_TRUE( headers.Empty() );
    }
}

TEST( HTTPHeadersTest, LookupIgnoresCaseAndKeepsOrderAndDuplicates ) {
    HTTPHeaders headers;
    headers.AddHeader( "X-A", "1" );
    headers.AddHeader( "x-a", "2" );
    headers.AddHeader( "B", "3" );
    EXPECT_EQ( "1", headers.GetHeaderValue( "X-A" ) );
    EXPECT_TRUE( headers.HasHeader( "x-A" ) );
    EXPECT_EQ( 2u, headers.CountHeader( "X-a" ) );
    EXPECT_EQ( "", headers.GetHeaderValue( "missing" ) );
    headers.RemoveHeader( "X-a" );
    EXPECT_EQ( "B: 3\r\n", GetHeaderString( headers ) );
}

TEST( HTTPHeadersTest, SettingAFieldReplacesEveryFieldOfThatName ) {
    HTTPHeaders headers;
    headers.AddHeader( "Content-Length", "99" );
    headers.AddHeader( "a", "1" );
    headers.AddHeader( "CONTENT-LENGTH", "98" );
    headers.SetHeader( HTTPHeaders::ContentLength, "5" );
    EXPECT_EQ( "a: 1\r\ncontent-length: 5\r\n", GetHeaderString( headers ) );
}

TEST( HTTPHeadersTest, WellKnownNamesAreSmallLetters ) {
    EXPECT_EQ( "content-length", GetHeaderString( HTTPHeaders::ContentLength ) );
    EXPECT_EQ( "pragma", GetHeaderString( HTTPHeaders::Pragma ) );
    EXPECT_EQ( "", GetHeaderString( static_cast<HTTPHeaders::HeaderName>( 21 ) ) );
    HTTPHeaders headers;
    headers.AddHeaderRaw( ":x" );
    EXPECT_TRUE( headers.HasHeader( static_cast<HTTPHeaders::HeaderName>( 21 ) ) );
}

TEST( HTTPHeadersTest, LoadReadsTheBlockUpToTheFirstEmptyLine ) {
    struct {
        char const* text;
        bool loaded;
        char const* rendered;
    } const cases[] = {
        { "A: 1\r\nB: 2:3\r\n\r\nC: 4", true, "A: 1\r\nB: 2:3\r\n" },
        { "A: 1\nB: 2\n\nbody", true, "A: 1\r\nB: 2\r\n" },  // LF-only form
        { "A: 1\r\nB: 2", false, "" },
        { "\r\n\r\n", true, "" },
        // A start line without ":" and a folded line are lines of their own.
        { "HTTP/1.1 200 OK\r\nA: 1\r\n  folded\r\n  x: y\r\n\r\n", true, "A: 1\r\nx: y\r\n" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        HTTPHeaders headers;
        EXPECT_EQ( c.loaded, headers.Load( std::string( c.text ) ) );
        EXPECT_EQ( c.rendered, GetHeaderString( headers ) );
    }
}

TEST( HTTPHeadersTest, RawLinesSplitAtTheFirstColon ) {
    HTTPHeaders headers;
    headers.AddHeaderRaw( "no colon" );
    EXPECT_TRUE( headers.Empty() );
    headers.AddHeaderRaw( "Host: a:80" );
    EXPECT_EQ( "a:80", headers.GetHeaderValue( HTTPHeaders::Host ) );
}

}  // namespace
