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

template <typename T>
class Templated : public BasicException {};

TEST( ExceptionsTest, BasicExceptionReportsItsReadableTypeName ) {
    struct Local : BasicException {};
    EXPECT_STREQ( "(anonymous namespace)::DataSizeOutOfRange", DataSizeOutOfRange().what() );
    EXPECT_STREQ( "(anonymous namespace)::Templated<unsigned int>", Templated<unsigned>().what() );
    // A local type's name, whose mangled form starts with a '*' under some compilers.
    std::string const local = Local().what();
    EXPECT_EQ( "::Local", local.substr( local.size() - 7 ) ) << local;
    EXPECT_EQ( '(', local[0] ) << local;
    // The text stays valid after the exception is gone: the name is kept per type.
    char const* const first = DataSizeOutOfRange().what();
    EXPECT_EQ( first, DataSizeOutOfRange().what() );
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
    EXPECT_EQ( "(anonymous namespace)::DataSizeOutOfRange", TextOf( DataSizeOutOfRange() ) );
    EXPECT_EQ( "SQL Exception: deadlock", TextOf( SAException( "deadlock" ) ) );
    EXPECT_EQ( "[exception is not derived from std::exception]", TextOf( 42 ) );
}

}  // namespace
