// DownloadProgress.h - the record of how far the fetch of one remote file has come, kept in a
// file with a ".last" fall-back copy.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Potential.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

class InStream;
class OutStream;

struct DownloadProgressData {
    std::uint64_t bytesRead = 0;
    std::uint64_t bytesTotal = 0;
    AbsoluteTime started = StartOfGregorianYear( 2000 );
    AbsoluteTime stored = StartOfGregorianYear( 2000 );
    std::uint32_t status = 0;
    std::string hash;

    // A record stored in the future counts as recent.
    bool IsRecent( AbsoluteTime now, TimeDifference maxAge ) const;
};

OutStream& operator<<( OutStream& out, DownloadProgressData const& data );
// A status above 4,294,967,295 throws UnsignedDecimalOutOfRange. Fields are read in order, so a
// failed read leaves the fields before the failure set.
InStream& operator>>( InStream& in, DownloadProgressData& data );

// How a saved record meets the disk: synced (the file and its folder) before the call returns,
// or advisory, left to the system's own write-back, for the frequent records of a transfer that
// the next one replaces anyway.
enum class ProgressWrite { Synced, Advisory };

// Writes a temporary file beside path and renames it into place, so that a reader in another
// process sees the old record or the whole new one. Logs and rethrows any failure.
void SaveDownloadProgress( std::string const& path,
                           DownloadProgressData const& data,
                           ProgressWrite write = ProgressWrite::Synced );

// The record at path, else at path + ".last"; the default record when neither file exists. A
// successful read of path refreshes an existing ".last". Throws only when path cannot be read
// and no ".last" exists, or when a file's status cannot be queried.
DownloadProgressData GetDownloadProgress( std::string const& path );

// Absent when nothing exists at path.
Potential<DownloadProgressData> MaybeGetDownloadProgress( std::string const& path );
