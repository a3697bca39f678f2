// StandardInTest.cpp - reading data and secrets from piped input and from a terminal.

#include "Foundation/StandardIn.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Puts another descriptor on standard input for the test's duration.
class StandardInTest : public ::testing::Test {
protected:
    void SetUp() override { m_saved = dup( STDIN_FILENO ); }

    void TearDown() override {
        dup2( m_saved, STDIN_FILENO );
        close( m_saved );
        if ( m_savedOut >= 0 ) {
            std::cout.flush();
            dup2( m_savedOut, STDOUT_FILENO );
            close( m_savedOut );
        }
        for ( int fd : { m_master, m_slave, m_printed } ) {
            if ( fd >= 0 ) {
                close( fd );
            }
        }
    }

    // Standard input reads the content through a pipe, written ahead and closed.
    void PipeIn( std::string const& content ) {
        int fds[2];
        ASSERT_EQ( 0, pipe( fds ) );
        // A pipe holds 64 KiB; enough for these tests without a writer thread.
        ASSERT_EQ( static_cast<ssize_t>( content.size() ),
                   write( fds[1], content.data(), content.size() ) );
        close( fds[1] );
        dup2( fds[0], STDIN_FILENO );
        close( fds[0] );
    }

    // Standard input becomes a new pseudo-terminal; false when the system has none.
    bool TerminalIn() {
        m_master = posix_openpt( O_RDWR | O_NOCTTY );
        if ( m_master < 0 || grantpt( m_master ) != 0 || unlockpt( m_master ) != 0 ) {
            return false;
        }
        m_slave = open( ptsname( m_master ), O_RDWR | O_NOCTTY );
        if ( m_slave < 0 ) {
            return false;
        }
        dup2( m_slave, STDIN_FILENO );
        return true;
    }

    void Type( std::string const& text ) {
        ASSERT_EQ( static_cast<ssize_t>( text.size() ),
                   write( m_master, text.data(), text.size() ) );
    }

    // What the terminal has echoed so far.
    std::string Echoed() {
        std::string echoed;
        pollfd p{ m_master, POLLIN, 0 };
        char buffer[256];
        while ( poll( &p, 1, 0 ) == 1 && ( p.revents & POLLIN ) != 0 ) {
            ssize_t const n = read( m_master, buffer, sizeof buffer );
            if ( n <= 0 ) {
                break;
            }
            echoed.append( buffer, static_cast<std::size_t>( n ) );
        }
        return echoed;
    }

    // Standard output goes to a pipe that Printed reads.
    void CaptureStandardOutput() {
        std::cout.flush();
        int fds[2];
        ASSERT_EQ( 0, pipe( fds ) );
        m_savedOut = dup( STDOUT_FILENO );
        dup2( fds[1], STDOUT_FILENO );
        close( fds[1] );
        m_printed = fds[0];
    }

    // Standard output up to and including the next occurrence of the text; "" after 30 s
    // without it, so that a missing prompt fails the test rather than hanging it.
    std::string Printed( std::string const& until ) {
        std::string printed;
        pollfd p{ m_printed, POLLIN, 0 };
        char c;
        while ( printed.size() < until.size() ||
                printed.compare( printed.size() - until.size(), until.size(), until ) != 0 ) {
            if ( poll( &p, 1, 30000 ) != 1 || read( m_printed, &c, 1 ) != 1 ) {
                return "";
            }
            printed += c;
        }
        return printed;
    }

    bool EchoIsOn() {
        termios attributes;
        return tcgetattr( m_slave, &attributes ) == 0 && ( attributes.c_lflag & ECHO ) != 0;
    }

    int m_saved = -1;
    int m_master = -1;
    int m_slave = -1;
    int m_savedOut = -1;
    int m_printed = -1;
};

TEST_F( StandardInTest, PipedInputIsReadWholeAndUnchanged ) {
    std::string content( "line one\nline two\0\xff\r\n", 21 );
    content += std::string( 20000, 'x' );
    PipeIn( content );
    EXPECT_FALSE( StandardIn::Private::IsTerminal() );
    EXPECT_FALSE( StandardIn::Private::SetStdinEcho( false ) );
    EXPECT_EQ( content, StandardIn::ReadData( "Name" ) );
    EXPECT_EQ( "", StandardIn::ReadAllBinary() );
}

TEST_F( StandardInTest, PipedSecretsNeedNoConfirmation ) {
    PipeIn( "first\nsecond\n" );
    EXPECT_EQ( "first\nsecond\n", StandardIn::ReadSecretDataWithConfirmation( "Password" ) );
}

TEST_F( StandardInTest, TerminalDataIsOneEchoedLine ) {
    if ( !TerminalIn() ) {
        GTEST_SKIP() << "no pseudo-terminal";
    }
    CaptureStandardOutput();
    Type( "visible\nrest\n" );
    EXPECT_EQ( "visible", StandardIn::ReadData( "Name" ) );
    EXPECT_EQ( "Name: \n", Printed( "\n" ) );
    EXPECT_NE( std::string::npos, Echoed().find( "visible" ) );
    // The next line is still there for the next read.
    EXPECT_EQ( "rest", StandardIn::ReadData( "Name" ) );
}

// Secrets are typed only once the prompt shows, which is when echo is already off: a terminal
// echoes as it receives, not as it is read.
TEST_F( StandardInTest, TerminalSecretsAreNotEchoedAndEchoComesBack ) {
    if ( !TerminalIn() ) {
        GTEST_SKIP() << "no pseudo-terminal";
    }
    CaptureStandardOutput();
    std::string secret;
    std::thread reader( [&] { secret = StandardIn::ReadSecretData( "Password" ); } );
    EXPECT_EQ( "Password: ", Printed( ": " ) );
    Type( "hunter2\n" );
    reader.join();
    EXPECT_EQ( "hunter2", secret );
    EXPECT_EQ( std::string::npos, Echoed().find( "hunter2" ) );
    EXPECT_TRUE( EchoIsOn() );

    {
        StandardIn::ScopedNoEcho noEcho;
        EXPECT_FALSE( EchoIsOn() );
    }
    EXPECT_TRUE( EchoIsOn() );
}

TEST_F( StandardInTest, TerminalSecretsMustBeConfirmed ) {
    if ( !TerminalIn() ) {
        GTEST_SKIP() << "no pseudo-terminal";
    }
    CaptureStandardOutput();

    struct {
        char const* first;
        char const* second;
        bool matches;
    } const cases[] = {
        { "same\n", "same\n", true },
        { "one\n", "other\n", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.second );
        std::string secret;
        bool mismatch = false;
        std::thread reader( [&] {
            try {
                secret = StandardIn::ReadSecretDataWithConfirmation( "Password" );
            } catch ( StandardIn::ConfirmationDidNotMatch const& ) {
                mismatch = true;
            }
        } );
        EXPECT_EQ( "Password: ", Printed( ": " ) );
        Type( c.first );
        EXPECT_EQ( "\nPassword (confirm): ", Printed( ": " ) );
        Type( c.second );
        reader.join();
        EXPECT_EQ( "\n", Printed( "\n" ) );
        EXPECT_EQ( !c.matches, mismatch );
        EXPECT_EQ( c.matches ? "same" : "", secret );
    }
    EXPECT_EQ( "", Echoed() );
    EXPECT_TRUE( EchoIsOn() );
}

}  // namespace
