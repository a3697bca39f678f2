// StandardIn.cpp - data, secrets and confirmed secrets read from standard input by command-line
// tools.

#include "Foundation/StandardIn.h"

#include <errno.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace StandardIn {

bool Private::IsTerminal() {
    return isatty( STDIN_FILENO ) == 1;
}

bool Private::SetStdinEcho( bool echo ) {
    if ( !IsTerminal() ) {
        return false;
    }
    termios attributes;
    if ( tcgetattr( STDIN_FILENO, &attributes ) != 0 ) {
        return false;
    }
    if ( echo ) {
        attributes.c_lflag |= ECHO;
    } else {
        attributes.c_lflag &= ~static_cast<tcflag_t>( ECHO );
    }
    return tcsetattr( STDIN_FILENO, TCSANOW, &attributes ) == 0;
}

void Private::SetBinaryMode() {}

// The process's signals are installed without automatic restart; a signal is not the end of the
// data, so the read is repeated.
long Private::ReadIntoBuf( char* buffer, int size ) {
    ssize_t result;
    do {
        result = read( STDIN_FILENO, buffer, static_cast<std::size_t>( size ) );
    } while ( result < 0 && errno == EINTR );
    return result;
}

ScopedNoEcho::ScopedNoEcho() : m_restoreEcho( false ) {
    if ( Private::IsTerminal() ) {
        m_restoreEcho = Private::SetStdinEcho( false );
        if ( !m_restoreEcho ) {
            std::cerr << "Warning: Unable to mask input, anything you type will be displayed. "
                      << std::endl;
        }
    }
}

ScopedNoEcho::~ScopedNoEcho() {
    if ( m_restoreEcho ) {
        Private::SetStdinEcho( true );
    }
}

namespace {

// Byte by byte, so that nothing after the line is taken from standard input.
std::string ReadLine() {
    std::string line;
    char c;
    while ( Private::ReadIntoBuf( &c, 1 ) == 1 && c != '\n' ) {
        line += c;
    }
    return line;
}

void Prompt( std::string const& prompt ) {
    std::cout << prompt << ": " << std::flush;
}

void EndPromptedLine() {
    std::cout << std::endl;
}

std::string ReadSecretLine( std::string const& prompt ) {
    ScopedNoEcho noEcho;
    Prompt( prompt );
    std::string line = ReadLine();
    EndPromptedLine();
    return line;
}

}  // namespace

std::string ReadAllBinary() {
    Private::SetBinaryMode();
    std::string data;
    char buffer[8192];
    for ( ;; ) {
        long const n = Private::ReadIntoBuf( buffer, sizeof buffer );
        if ( n <= 0 ) {
            return data;
        }
        data.append( buffer, static_cast<std::size_t>( n ) );
    }
}

std::string ReadData( std::string const& prompt ) {
    if ( !Private::IsTerminal() ) {
        return ReadAllBinary();
    }
    Prompt( prompt );
    std::string line = ReadLine();
    EndPromptedLine();
    return line;
}

std::string ReadSecretData( std::string const& prompt ) {
    if ( !Private::IsTerminal() ) {
        return ReadAllBinary();
    }
    return ReadSecretLine( prompt );
}

std::string ReadSecretDataWithConfirmation( std::string const& prompt ) {
    if ( !Private::IsTerminal() ) {
        return ReadAllBinary();
    }
    std::string secret = ReadSecretLine( prompt );
    if ( ReadSecretLine( prompt + " (confirm)" ) != secret ) {
        throw ConfirmationDidNotMatch();
    }
    return secret;
}

}  // namespace StandardIn
