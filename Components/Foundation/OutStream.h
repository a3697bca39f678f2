// OutStream.h - the writer of versioned text streams and its stream over a std::ostream.

#pragma once

#include <iosfwd>
#include <string_view>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"
#include "Foundation/StreamVersion.h"

// Writes the fields of a versioned text stream through Write. Every field and literal is
// followed by one space; writers consult `version` to choose between a field's forms. Used by
// one thread.
class OutStream {
public:
    class WriteFailed : public BasicException {};

    OutStream() = default;

    explicit OutStream( StreamVersionTarget const& version ) : version( version ) {}

    // Writes all of s or throws.
    virtual void Write( Range<char const*> s ) = 0;

    virtual ~OutStream() = default;

    void Put( char c );

    void WriteLineBreak();

    // s, then one space.
    void WriteLiteral( Range<char const*> s );
    void WriteLiteral( std::string_view s );

    // open, s unchanged (no escaping), close, one space.
    void WriteQuoted( Range<char const*> s, char open, char close );

    // s right-aligned in width, then one space. An empty s, one wider than width or one holding a
    // space throws WriteFailed before anything is written.
    void WritePadded( Range<char const*> s, unsigned width );

    // s with no separator.
    void WriteRaw( Range<char const*> s );
    void WriteRaw( std::string_view s );

    StreamVersionTarget version;
};

// An OutStream over a std::ostream that begins with a version line of fixed length, so the line
// can be rewritten in place once the versions actually used are known. A failed std::ostream
// throws OutStream::WriteFailed.
class OutStreamToOStream : public OutStream {
public:
    // Tag: write no version line (a fragment embedded in another stream).
    struct OmitVersion {};

    // version = { LatestStreamVersion(), target, −∞ }; writes the initial version line.
    OutStreamToOStream( std::ostream& os, StreamVersion target );

    OutStreamToOStream( std::ostream& os, StreamVersion target, OmitVersion );

    void Write( Range<char const*> s ) override;

    // Writes a version line with the current versions and returns them.
    StreamVersionTarget WriteTrailingVersionLine();

    // Overwrites the initial version line with the current versions and returns to the current
    // position. The std::ostream must be seekable; not for a stream made with OmitVersion.
    void RewriteInitialVersionLine();

private:
    void Check();

    std::ostream& m_stream;
    std::streamoff m_initialLinePosition;
};

// The characters of a string as a range, for literals: Chars( ">>>" ).
inline Range<char const*> Chars( std::string_view s ) {
    return Range<char const*>( s.data(), s.data() + s.size() );
}
