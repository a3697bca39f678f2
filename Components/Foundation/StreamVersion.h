// StreamVersion.h - format versions of versioned text streams and the versions of one stream.

#pragma once

#include <compare>
#include <iosfwd>
#include <limits>

#include "Foundation/Exceptions.h"
#include "Runtime/AbsoluteTime.h"

class LogStream;

// A format version: the instant at which the calendar day of a format change begins (UTC
// midnight). The default value, −∞, means no version at all. Versions compare as times.
class StreamVersion {
public:
    constexpr StreamVersion() : m_time( -std::numeric_limits<double>::infinity() ) {}

    constexpr explicit StreamVersion( AbsoluteTime time ) : m_time( time ) {}

    constexpr AbsoluteTime Time() const { return m_time; }

    friend constexpr bool operator==( StreamVersion a, StreamVersion b ) {
        return a.m_time == b.m_time;
    }

    friend constexpr auto operator<=>( StreamVersion a, StreamVersion b ) {
        return a.m_time <=> b.m_time;
    }

private:
    AbsoluteTime m_time;
};

// The start of the date; an impossible date throws InvalidDate.
StreamVersion MakeStreamVersion( unsigned year, unsigned month, unsigned day );

// The newest format this build knows: 2017-05-25.
StreamVersion LatestStreamVersion();

// A stream needs a newer format than this build knows.
class StreamVersionRequirementFailed : public BasicException {
public:
    StreamVersionRequirementFailed( StreamVersion ourLatest, StreamVersion required )
        : m_ourLatest( ourLatest ), m_required( required ) {}

    StreamVersion OurLatest() const { return m_ourLatest; }

    StreamVersion Required() const { return m_required; }

private:
    StreamVersion m_ourLatest;
    StreamVersion m_required;
};

// The versions of one stream: the newest the writer knows, the newest whose forms it may use and
// the newest whose form it did use (−∞ until one is used). A reader holds the line it read, so
// asking it the writer's questions gives the writer's answers.
struct StreamVersionTarget {
    StreamVersionTarget() = default;

    StreamVersionTarget( StreamVersion latest, StreamVersion target, StreamVersion actual )
        : latest( latest ), target( target ), actual( actual ) {}

    // Whether a form introduced at v may be used; if so, it counts as used.
    bool TestAtLeast( StreamVersion v );

    // Throws StreamVersionRequirementFailed (after a level-10 message) when actual is newer than
    // this build's latest version.
    void RequireUsableActualVersion() const;

    friend bool operator==( StreamVersionTarget const&, StreamVersionTarget const& ) = default;

    StreamVersion latest;
    StreamVersion target;
    StreamVersion actual;
};

// "2017-05-25T00:00:00"; −∞ as "-inf".
std::ostream& operator<<( std::ostream& stream, StreamVersion const& version );
LogStream& operator<<( LogStream& stream, StreamVersion const& version );

// One whitespace-delimited word read as an absolute time; its failures pass to the caller.
std::istream& operator>>( std::istream& stream, StreamVersion& version );

// A version line: the three versions padded with spaces to 87 characters, then "\n".
std::ostream& operator<<( std::ostream& stream, StreamVersionTarget const& version );

// Reads one line and the three versions at its start; the padding is not checked. Leaves the
// stream failed when the line is missing, lacks its "\n" or holds fewer than three words; a word
// that is no version throws the interpreter's exception.
std::istream& operator>>( std::istream& stream, StreamVersionTarget& version );
