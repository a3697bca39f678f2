// SensorDiffHistoryFile.h - the text form of a sensor diff history kept beside the server.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <vector>

#include "Foundation/Exceptions.h"

// A file that is not a whole diff history: damaged, cut short or followed by more text.
class SensorDiffHistoryFileDamaged : public DetailedException {
public:
    explicit SensorDiffHistoryFileDamaged( std::string const& detail );
};

// The three containers of the file: the super hash of each generation, oldest first; the content
// map (name hash to content hash) of each distinct super hash; and the diff map (super hash of an
// older generation to the name hashes changed since it).
struct SensorDiffHistoryFile {
    std::vector<std::uint32_t> superHashes;
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> contents;
    std::map<std::uint32_t, std::set<std::uint32_t>> diffs;

    friend bool operator==( SensorDiffHistoryFile const&, SensorDiffHistoryFile const& ) = default;
};

// A versioned text stream of stream version 2017-05-25 holding the three containers in the
// multi-line container form. Throws OutStream::WriteFailed when the stream fails.
void WriteSensorDiffHistoryFile( std::ostream& out, SensorDiffHistoryFile const& file );

// All or nothing: any damage (a version line this build cannot read, text off the format, a
// number over 32 bits, keys out of ascending order, a stream cut short or text after the last
// container) throws, SensorDiffHistoryFileDamaged or the stream reader's own exception.
SensorDiffHistoryFile ReadSensorDiffHistoryFile( std::istream& in );
