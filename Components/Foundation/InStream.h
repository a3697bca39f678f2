// InStream.h - the reader of versioned text streams and its stream over a std::istream.

#pragma once

#include <iosfwd>
#include <string_view>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"
#include "Foundation/StreamVersion.h"

// Reads the fields of a versioned text stream through Read; any mismatch throws ReadFailed and
// leaves the reader part-way into the stream. `version` holds the version line read, so readers
// ask it the questions the writer asked. Used by one thread.
class InStream {
public:
    class ReadFailed : public BasicException {};

    InStream() = default;

    // Fills all of s or throws.
    virtual void Read( Range<char*> s ) = 0;

    virtual ~InStream() = default;

    char Get();

    // One character, which must be "\n".
    void MatchLineBreak();

    // Exactly the characters of s, then one space.
    void MatchLiteral( Range<char const*> s );
    void MatchLiteral( std::string_view s );

    // open, exactly buffer.size() characters into the buffer, close, one space.
    void ReadQuoted( Range<char*> buffer, char open, char close );

    // A right-aligned field and its separating space; leading spaces and characters together
    // must fit the buffer's capacity. The returned split's fore part is the field's text.
    SplitRange<char*> ReadPadded( Range<char*> buffer );

    StreamVersionTarget version;
};

// An InStream over a std::istream that begins with a version line. A failed std::istream
// (including end of file) throws InStream::ReadFailed.
class InStreamFromIStream : public InStream {
public:
    // Reads the initial version line into `version`; a line needing a newer format than this
    // build knows throws StreamVersionRequirementFailed.
    explicit InStreamFromIStream( std::istream& is );

    void Read( Range<char*> s ) override;

    // Reads and checks a further version line; `version` stays as it was.
    StreamVersionTarget ReadTrailingVersionLine();

private:
    StreamVersionTarget ReadVersionLine();

    std::istream& m_stream;
};
