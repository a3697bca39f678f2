// StreamVersion.cpp - format versions of versioned text streams and the versions of one stream.

#include "Foundation/StreamVersion.h"

#include <istream>
#include <ostream>
#include <sstream>
#include <string>

#include "Foundation/Date.h"
#include "Foundation/LogStream.h"
#include "Foundation/TimeText.h"

namespace {

// Every version line is this long before its "\n", so the first one can be rewritten in place.
constexpr std::size_t VERSION_LINE_LENGTH = 87;

std::string VersionText( StreamVersion const& version ) {
    SmallVector<char, 28> const text = MakeAbsoluteTimeRepresentation( version.Time(), 1 );
    return std::string( text.begin(), text.end() );
}

}  // namespace

StreamVersion MakeStreamVersion( unsigned year, unsigned month, unsigned day ) {
    return StreamVersion( Date( year, month, day ).Start() );
}

StreamVersion LatestStreamVersion() {
    static StreamVersion const latest = MakeStreamVersion( 2017, 5, 25 );
    return latest;
}

bool StreamVersionTarget::TestAtLeast( StreamVersion v ) {
    if ( v > target ) {
        return false;
    }
    if ( v > actual ) {
        actual = v;
    }
    return true;
}

void StreamVersionTarget::RequireUsableActualVersion() const {
    StreamVersion const ours = LatestStreamVersion();
    if ( actual > ours ) {
        KORVEL_LOG( 10, "Stream version actual requirement failed. " << ours << " < " << actual );
        throw StreamVersionRequirementFailed( ours, actual );
    }
}

std::ostream& operator<<( std::ostream& stream, StreamVersion const& version ) {
    return stream << VersionText( version );
}

LogStream& operator<<( LogStream& stream, StreamVersion const& version ) {
    return stream << VersionText( version );
}

std::istream& operator>>( std::istream& stream, StreamVersion& version ) {
    std::string word;
    if ( stream >> word ) {
        version = StreamVersion( InterpretAbsoluteTimeRepresentation(
            Range<char const*>( word.data(), word.data() + word.size() ) ) );
    }
    return stream;
}

std::ostream& operator<<( std::ostream& stream, StreamVersionTarget const& version ) {
    StreamVersion const ours = LatestStreamVersion();
    if ( version.latest != ours ) {
        KORVEL_LOG( 90, "Writing a version line for a different build; that's strange."
                            << std::endl
                            << "  Our latest: " << ours << std::endl
                            << "  Writing: " << version.latest << std::endl );
    }
    std::string line = VersionText( version.latest ) + ' ' + VersionText( version.target ) + ' ' +
                       VersionText( version.actual );
    if ( line.size() < VERSION_LINE_LENGTH ) {
        line.append( VERSION_LINE_LENGTH - line.size(), ' ' );
    }
    line.push_back( '\n' );
    return stream << line;
}

std::istream& operator>>( std::istream& stream, StreamVersionTarget& version ) {
    std::string line;
    if ( !std::getline( stream, line ) ) {
        return stream;
    }
    // A line cut off by the end of the stream is not read: the stream was truncated.
    if ( stream.eof() ) {
        stream.setstate( std::ios::failbit );
        return stream;
    }
    std::istringstream words( line );
    StreamVersionTarget read;
    if ( !( words >> read.latest >> read.target >> read.actual ) ) {
        stream.setstate( std::ios::failbit );
        return stream;
    }
    StreamVersion const ours = LatestStreamVersion();
    if ( read.latest != ours ) {
        KORVEL_LOG( 90, "Read a version line from a different build."
                            << std::endl
                            << "  Our latest: " << ours << std::endl
                            << "  Their line: " << line << std::endl );
    }
    version = read;
    return stream;
}
