// InStream.cpp - the reader of versioned text streams and its stream over a std::istream.

#include "Foundation/InStream.h"

#include <istream>

#include "Foundation/NumericConversion.h"

char InStream::Get() {
    char c;
    Read( Range<char*>( &c, &c + 1 ) );
    return c;
}

void InStream::MatchLineBreak() {
    if ( Get() != '\n' ) {
        throw ReadFailed();
    }
}

void InStream::MatchLiteral( Range<char const*> s ) {
    for ( char expected : s ) {
        if ( Get() != expected ) {
            throw ReadFailed();
        }
    }
    if ( Get() != ' ' ) {
        throw ReadFailed();
    }
}

void InStream::MatchLiteral( std::string_view s ) {
    MatchLiteral( Range<char const*>( s.data(), s.data() + s.size() ) );
}

void InStream::ReadQuoted( Range<char*> buffer, char open, char close ) {
    if ( Get() != open ) {
        throw ReadFailed();
    }
    Read( buffer );
    if ( Get() != close || Get() != ' ' ) {
        throw ReadFailed();
    }
}

SplitRange<char*> InStream::ReadPadded( Range<char*> buffer ) {
    // Leading spaces and the field's characters together must fit the capacity; the space after
    // the field ends it.
    if ( buffer.empty() ) {
        throw ReadFailed();
    }
    std::size_t consumed = 0;
    char* stored = buffer.begin();
    for ( ;; ) {
        char const c = Get();
        if ( c == ' ' && stored != buffer.begin() ) {
            return SplitRange<char*>( buffer.begin(), stored, buffer.end() );
        }
        if ( consumed == buffer.size() ) {
            throw ReadFailed();
        }
        ++consumed;
        if ( c != ' ' ) {
            *stored++ = c;
        }
    }
}

InStreamFromIStream::InStreamFromIStream( std::istream& is ) : m_stream( is ) {
    version = ReadVersionLine();
}

void InStreamFromIStream::Read( Range<char*> s ) {
    m_stream.read( s.begin(), Narrow<std::streamsize>( s.size() ) );
    if ( m_stream.fail() ) {
        throw ReadFailed();
    }
}

StreamVersionTarget InStreamFromIStream::ReadTrailingVersionLine() {
    return ReadVersionLine();
}

StreamVersionTarget InStreamFromIStream::ReadVersionLine() {
    StreamVersionTarget line;
    m_stream >> line;
    if ( m_stream.fail() ) {
        throw ReadFailed();
    }
    line.RequireUsableActualVersion();
    return line;
}
