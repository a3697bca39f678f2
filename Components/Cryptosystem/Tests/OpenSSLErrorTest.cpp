// OpenSSLErrorTest.cpp - OpenSSL's error queue as exception text, and the system's own error
// library in it.

#include "Cryptosystem/OpenSSL/OpenSSLError.h"

#include <openssl/err.h>

#include <gtest/gtest.h>

#include "Cryptosystem/OpenSSL/KorvelOpenSSLErrors.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

namespace {

TEST( OpenSSLErrorTest, EmptyQueueLeavesTheMessageAlone ) {
    ERR_clear_error();
    EXPECT_EQ( "", OpenSSLErrors::GetErrorString() );
    EXPECT_STREQ( "Failed to frobnicate", OpenSSLError( "Failed to frobnicate" ).what() );
    EXPECT_STREQ( "OpenSSLError", OpenSSLError().what() );
}

TEST( OpenSSLErrorTest, QueuedErrorsFollowOneALineAndAreDrained ) {
    OpenSSLCryptosystem cryptosystem;  // loads the system's error texts
    ERR_clear_error();
    KorvelOpenSSLErr( KORVEL_F_TICKET_CALLBACK, KORVEL_R_EXCEPTION_THROWN );
    KorvelOpenSSLErr( KORVEL_F_SELECT_CERTIFICATE, KORVEL_R_NO_SSL_IDENTITY_SELECTED );
    ERR_raise_data( ERR_LIB_USER, 7, "%s", "detail text" );
    std::string text = OpenSSLError( "Handshake" ).what();
    ASSERT_EQ( 0u, ERR_peek_error() );

    ASSERT_EQ( 0u, text.find( "Handshake: " ) ) << text;
    std::vector<std::string> lines;
    std::size_t start = 11;
    for ( std::size_t end; ( end = text.find( '\n', start ) ) != std::string::npos;
          start = end + 1 ) {
        lines.push_back( text.substr( start, end - start ) );
    }
    lines.push_back( text.substr( start ) );
    ASSERT_EQ( 3u, lines.size() ) << text;
    EXPECT_NE( std::string::npos, lines[0].find( ":korvel:" ) ) << lines[0];
    EXPECT_NE( std::string::npos, lines[0].find( ":exception thrown" ) ) << lines[0];
    EXPECT_NE( std::string::npos, lines[1].find( ":no SSL identity selected" ) ) << lines[1];
    EXPECT_EQ( " [detail text]", lines[2].substr( lines[2].size() - 14 ) ) << lines[2];
}

TEST( OpenSSLErrorTest, TheSystemsLibraryHasItsOwnNumberAndTexts ) {
    OpenSSLCryptosystem first;
    OpenSSLCryptosystem second;  // loading again changes nothing
    int library = KorvelOpenSSLLibraryNumber();
    EXPECT_GT( library, ERR_LIB_USER );
    unsigned long code = KorvelOpenSSLErrorCode( KORVEL_R_EMPTY_SSL_IDENTITY_SELECTED );
    EXPECT_EQ( ERR_PACK( library, 0, 11 ), code );
    EXPECT_STREQ( "korvel", ERR_lib_error_string( code ) );
    EXPECT_STREQ( "empty SSL identity selected", ERR_reason_error_string( code ) );
    EXPECT_STREQ( "callback `self` pointer is null",
                  ERR_reason_error_string(
                      KorvelOpenSSLErrorCode( KORVEL_R_CALLBACK_SELF_POINTER_IS_NULL ) ) );
    EXPECT_STREQ( "HandleLookupTicket", KorvelFunctionName( KORVEL_F_HANDLE_LOOKUP_TICKET ) );

    ERR_clear_error();
    KorvelOpenSSLErr( KORVEL_F_VERIFY_CERT_CALLBACK, KORVEL_R_FAILED_TO_SETUP_HMAC_CONTEXT );
    char const* function = nullptr;
    unsigned long queued = ERR_get_error_all( nullptr, nullptr, &function, nullptr, nullptr );
    EXPECT_EQ( KorvelOpenSSLErrorCode( KORVEL_R_FAILED_TO_SETUP_HMAC_CONTEXT ), queued );
    EXPECT_STREQ( "VerifyCertCallback", function );
}

}  // namespace
