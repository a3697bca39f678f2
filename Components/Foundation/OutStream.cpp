// OutStream.cpp - the writer of versioned text streams and its stream over a std::ostream.

#include "Foundation/OutStream.h"

#include <algorithm>
#include <ostream>
#include <string>

#include "Foundation/NumericConversion.h"

void OutStream::Put( char c ) {
    Write( Range<char const*>( &c, &c + 1 ) );
}

void OutStream::WriteLineBreak() {
    Put( '\n' );
}

void OutStream::WriteLiteral( Range<char const*> s ) {
    Write( s );
    Put( ' ' );
}

void OutStream::WriteLiteral( std::string_view s ) {
    WriteLiteral( Chars( s ) );
}

void OutStream::WriteQuoted( Range<char const*> s, char open, char close ) {
    Put( open );
    Write( s );
    char const end[2] = { close, ' ' };
    Write( Range<char const*>( end, end + 2 ) );
}

void OutStream::WritePadded( Range<char const*> s, unsigned width ) {
    if ( s.empty() || s.size() > width || std::find( s.begin(), s.end(), ' ' ) != s.end() ) {
        throw WriteFailed();
    }
    std::string field( width - s.size(), ' ' );
    field.append( s.begin(), s.end() );
    field.push_back( ' ' );
    Write( Chars( field ) );
}

void OutStream::WriteRaw( Range<char const*> s ) {
    Write( s );
}

void OutStream::WriteRaw( std::string_view s ) {
    Write( Chars( s ) );
}

OutStreamToOStream::OutStreamToOStream( std::ostream& os, StreamVersion target )
    : OutStream( StreamVersionTarget( LatestStreamVersion(), target, StreamVersion() ) ),
      m_stream( os ),
      m_initialLinePosition( os.tellp() ) {
    m_stream << version;
    Check();
}

OutStreamToOStream::OutStreamToOStream( std::ostream& os, StreamVersion target, OmitVersion )
    : OutStream( StreamVersionTarget( LatestStreamVersion(), target, StreamVersion() ) ),
      m_stream( os ),
      m_initialLinePosition( -1 ) {
    Check();
}

void OutStreamToOStream::Write( Range<char const*> s ) {
    m_stream.write( s.begin(), Narrow<std::streamsize>( s.size() ) );
    Check();
}

StreamVersionTarget OutStreamToOStream::WriteTrailingVersionLine() {
    m_stream << version;
    Check();
    return version;
}

void OutStreamToOStream::RewriteInitialVersionLine() {
    std::ostream::pos_type const current = m_stream.tellp();
    Check();
    m_stream.seekp( m_initialLinePosition );
    Check();
    m_stream << version;
    Check();
    m_stream.seekp( current );
    Check();
}

void OutStreamToOStream::Check() {
    if ( m_stream.fail() ) {
        throw WriteFailed();
    }
}
