// StandardIn.h - data, secrets and confirmed secrets read from standard input by command-line
// tools.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"

// On a terminal each read prompts on standard output and takes one line; from a pipe or file it
// takes all of standard input, bytes unchanged, with no prompt. Secrets are returned only.
namespace StandardIn {

// The two secrets typed for a confirmed secret differ.
class ConfirmationDidNotMatch : public BasicException {};

namespace Private {

bool IsTerminal();
// Sets or clears the terminal's echo flag at once; false when standard input is not a terminal
// or the change fails.
bool SetStdinEcho( bool echo );
// Nothing to do on this platform: descriptors carry no text mode.
void SetBinaryMode();
// One read of standard input, repeated after an interrupting signal; the result of read.
long ReadIntoBuf( char* buffer, int size );

}  // namespace Private

// Switches terminal echo off for its lifetime; warns on standard error when it cannot.
class ScopedNoEcho {
public:
    ScopedNoEcho();
    ~ScopedNoEcho();

    ScopedNoEcho( ScopedNoEcho const& ) = delete;
    ScopedNoEcho& operator=( ScopedNoEcho const& ) = delete;

private:
    bool m_restoreEcho;
};

// All of standard input until end of data; a read error ends the data silently.
std::string ReadAllBinary();

// On a terminal: "<prompt>: ", one line without its line feed, then a line end. Otherwise
// ReadAllBinary().
std::string ReadData( std::string const& prompt );

// As ReadData, with the typed line not echoed.
std::string ReadSecretData( std::string const& prompt );

// On a terminal: the secret typed twice, the second time after "<prompt> (confirm)"; throws
// ConfirmationDidNotMatch when they differ. Otherwise ReadAllBinary(), with no confirmation.
std::string ReadSecretDataWithConfirmation( std::string const& prompt );

}  // namespace StandardIn
