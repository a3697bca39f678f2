// DownloadCatalog.h - the list of a chunk collection's downloads kept in its folder, read back
// after a restart.

#pragma once

#include <map>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Download/DownloadIdentifier.h"
#include "Foundation/Exceptions.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Interval.h"

class DownloadState;
class InStream;
class OutStream;
struct MultilineContainer;

// An entry whose purge count exceeds the planes of its download.
class ImpossiblePurgeCount : public BasicException {};

struct DownloadCatalogPaths {
    boost::filesystem::path primary;
    boost::filesystem::path temporary;
};

// One download as the catalog keeps it. Equal without regard to the creation time, so that the
// collection does not rewrite a catalog for that alone.
struct DownloadCatalogEntry {
    DownloadIdentifier identifier;
    unsigned purgeCount = 0;
    Interval<AbsoluteTime> expiration;
    bool complete = false;
    AbsoluteTime creationTime;
    AbsoluteTime lastReadTime;
    AbsoluteTime lastWriteTime;

    friend bool operator==( DownloadCatalogEntry const& a, DownloadCatalogEntry const& b );
};

// "Catalog" and "Catalog temporary" in the folder.
DownloadCatalogPaths MakeDownloadCatalogPaths( boost::filesystem::path const& folder );

// Writes the temporary file (a failure there throws and leaves the primary file in force), then
// removes the primary and renames the temporary into its place, logging failures of those two.
void WriteDownloadCatalog( DownloadCatalogPaths const& paths,
                           std::vector<DownloadCatalogEntry> const& entries );
// The primary file's entries, else the temporary file's, else none; never throws for a missing
// or bad file (each failure is logged at level 10).
std::vector<DownloadCatalogEntry> ReadDownloadCatalog( DownloadCatalogPaths const& paths );
// One file's entries; throws on any failure. Counts are never reserved: reading stops at the end
// of the input.
std::vector<DownloadCatalogEntry> ReadDownloadCatalogFile( boost::filesystem::path const& path );

DownloadCatalogEntry MakeDownloadCatalogEntry(
    std::pair<DownloadIdentifier const, DownloadState> const& download );
std::vector<DownloadCatalogEntry> MakeDownloadCatalog(
    std::map<DownloadIdentifier, DownloadState> const& downloads );

void RemoveIncompleteEntries( std::vector<DownloadCatalogEntry>& entries );
// Drops entries one of whose plane files is missing or cannot be queried.
void RemoveEntriesWithMissingFiles( std::vector<DownloadCatalogEntry>& entries,
                                    boost::filesystem::path const& folder );
// Drops incomplete entries and entries with missing files, and rewrites the catalog only when
// that changed it.
void RemoveUnservableFilesFromCatalog( boost::filesystem::path const& folder );

OutStream& operator<<( OutStream& out, DownloadCatalogEntry const& entry );
// Older stream versions read complete as false and the times as -infinity. A purge count above
// 4,294,967,295 throws UnsignedDecimalOutOfRange, one above the plane count ImpossiblePurgeCount.
InStream& operator>>( InStream& in, DownloadCatalogEntry& entry );

void WriteFormatted( OutStream& out,
                     MultilineContainer const& format,
                     std::vector<DownloadCatalogEntry> const& entries );
void ReadFormatted( InStream& in,
                    MultilineContainer const& format,
                    std::vector<DownloadCatalogEntry>& entries );
