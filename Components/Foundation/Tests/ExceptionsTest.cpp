// ExceptionsTest.cpp - exception texts, errno texts and the text of a caught exception.

#include "Foundation/Exceptions.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include "SQLAccess/SAException.h"

namespace {

class DataSizeOutOfRange : public BasicException {};

std::string Describe( int error ) {
    return strerror( error );
}

TEST( ExceptionsTest, ErrnoToStringNamesTheError ) {
    struct {
        int error;
        std::string expected;
    } const cases[] = {
        { 0, "<no error>" },
        { 2, "ENOENT: " + Describe( 2 ) },
        { 11, "EAGAIN: " + Describe( 11 ) },
        { 35, "EDEADLK: " + Describe( 35 ) },
        { 95, "ENOTSUP: " + Describe( 95 ) },
        { 131, "ENOTRECOVERABLE: " + Describe( 131 ) },
        // Values without a name in the table.
        { 15, "Error code 15: " + Describe( 15 ) },
        { 132, "Error code 132: " + Describe( 132 ) },
        { -1, "Error code -1: " + Describe( -1 ) },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.error );
        EXPECT_EQ( c.expected, ErrnoToString( c.error ) );
    }
}

TEST( ExceptionsTest, ErrnoExceptionKeepsTextAndNumber ) {
    ErrnoException e( "Failed to send on socket", EPIPE );
    EXPECT_EQ( "Failed to send on socket: EPIPE: " + Describe( EPIPE ), e.what() );
    EXPECT_EQ( EPIPE, e.ErrorNumber() );
    EXPECT_EQ( ErrnoToString( EINTR ), ErrnoException( EINTR ).what() );
}

TEST( ExceptionsTest, BasicExceptionReportsItsTypeName ) {
    struct Local : BasicException {};
    EXPECT_STREQ( "N12_GLOBAL__N_118DataSizeOutOfRangeE", DataSizeOutOfRange().what() );
    EXPECT_EQ( 'Z', Local().what()[0] );  // the leading '*' of a local type is dropped
    EXPECT_STREQ( "message", DetailedException( "message" ).what() );
}

template <typename Thrown>
std::string TextOf( Thrown thrown ) {
    try {
        throw thrown;
    } catch ( ... ) {
        return WhatOfCaughtException();
    }
}

TEST( ExceptionsTest, WhatOfCaughtExceptionClassifies ) {
    EXPECT_EQ( "boom", TextOf( DetailedException( "boom" ) ) );
    EXPECT_EQ( "SQL Exception: deadlock", TextOf( SAException( "deadlock" ) ) );
    EXPECT_EQ( "[exception is not derived from std::exception]", TextOf( 42 ) );
}

}  // namespace
