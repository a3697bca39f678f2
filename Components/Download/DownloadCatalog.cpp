// DownloadCatalog.cpp - the catalog file: text form, write-then-rename, reading with fall-back
// and pruning.

#include "Download/DownloadCatalog.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "Download/DownloadState.h"
#include "Foundation/ContainerFormats.h"
#include "Foundation/InStream.h"
#include "Foundation/LogStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/StreamVersion.h"
#include "Foundation/UnixFileSink.h"

namespace fs = boost::filesystem;

namespace {

AbsoluteTimeFormat const kTime{ TimeDifference( 1 ) };
UnsignedDecimal const kPurgeCountField{ 10 };
double const kInfinity = std::numeric_limits<double>::infinity();

void Log( unsigned level, std::string const& text ) {
    LogStream log( level, LogName::General, GetDynamicLogThreshold() );
    log << text;
}

}  // namespace

bool operator==( DownloadCatalogEntry const& a, DownloadCatalogEntry const& b ) {
    return a.identifier == b.identifier && a.purgeCount == b.purgeCount &&
           a.expiration.start == b.expiration.start && a.expiration.end == b.expiration.end &&
           a.complete == b.complete && a.lastReadTime == b.lastReadTime &&
           a.lastWriteTime == b.lastWriteTime;
}

DownloadCatalogPaths MakeDownloadCatalogPaths( fs::path const& folder ) {
    return { folder / "Catalog", folder / "Catalog temporary" };
}

OutStream& operator<<( OutStream& out, DownloadCatalogEntry const& entry ) {
    out << entry.identifier;
    WriteFormattedUIntMax( out, kPurgeCountField, entry.purgeCount );
    out.WriteLiteral( "(" );
    WriteFormatted( out, kTime, entry.expiration.start );
    out.WriteLiteral( "..." );
    WriteFormatted( out, kTime, entry.expiration.end );
    out.WriteLiteral( ")" );
    if ( out.version.TestAtLeast( MakeStreamVersion( 2012, 5, 17 ) ) ) {
        WriteBoolean( out, entry.complete );
    }
    if ( out.version.TestAtLeast( MakeStreamVersion( 2013, 6, 18 ) ) ) {
        WriteFormatted( out, kTime, entry.creationTime );
        WriteFormatted( out, kTime, entry.lastReadTime );
        WriteFormatted( out, kTime, entry.lastWriteTime );
    }
    return out;
}

InStream& operator>>( InStream& in, DownloadCatalogEntry& entry ) {
    DownloadCatalogEntry read;
    in >> read.identifier;
    read.purgeCount = unsigned( ReadFormattedUIntMax( in, kPurgeCountField, 4294967295u ) );
    if ( read.purgeCount > read.identifier.PlaneSizes().size() ) {
        throw ImpossiblePurgeCount();
    }
    in >> read.expiration;
    if ( in.version.TestAtLeast( MakeStreamVersion( 2012, 5, 17 ) ) ) {
        read.complete = ReadBoolean( in );
    }
    if ( in.version.TestAtLeast( MakeStreamVersion( 2013, 6, 18 ) ) ) {
        ReadFormatted( in, kTime, read.creationTime );
        ReadFormatted( in, kTime, read.lastReadTime );
        ReadFormatted( in, kTime, read.lastWriteTime );
    } else {
        read.creationTime = read.lastReadTime = read.lastWriteTime = AbsoluteTime( -kInfinity );
    }
    entry = read;
    return in;
}

void WriteFormatted( OutStream& out,
                     MultilineContainer const& format,
                     std::vector<DownloadCatalogEntry> const& entries ) {
    WriteFormatted(
        out, format, entries,
        []( OutStream& stream, DownloadCatalogEntry const& entry ) { stream << entry; } );
}

void ReadFormatted( InStream& in,
                    MultilineContainer const& format,
                    std::vector<DownloadCatalogEntry>& entries ) {
    std::vector<DownloadCatalogEntry> read;
    ReadFormatted( in, format, [&read]( InStream& stream ) {
        DownloadCatalogEntry entry;
        stream >> entry;
        read.push_back( std::move( entry ) );
    } );
    entries.swap( read );
}

void WriteDownloadCatalog( DownloadCatalogPaths const& paths,
                           std::vector<DownloadCatalogEntry> const& entries ) {
    {
        std::ostringstream text;
        OutStreamToOStream out( text, MakeStreamVersion( 2017, 5, 25 ) );
        WriteFormatted( out, MultilineContainer(), entries );
        out.WriteTrailingVersionLine();
        out.RewriteInitialVersionLine();
        std::string const bytes = text.str();
        auto const* begin = reinterpret_cast<std::uint8_t const*>( bytes.data() );
        // Synced before the rename, so that a power loss never leaves a renamed but empty file.
        UnixFileSink file( paths.temporary.string(), UnixFileSink::Create );
        file.Write( Range<std::uint8_t const*>( begin, begin + bytes.size() ) );
        file.End();
    }
    try {
        fs::remove( paths.primary );
    } catch ( ... ) {
        Log( 0, "Failed to remove the old download catalog file when replacing it.  " +
                    WhatOfCaughtException() );
    }
    try {
        fs::rename( paths.temporary, paths.primary );
    } catch ( ... ) {
        Log( 0, "Failed to move the new download catalog into the primary path.  " +
                    WhatOfCaughtException() );
    }
}

std::vector<DownloadCatalogEntry> ReadDownloadCatalogFile( fs::path const& path ) {
    std::ifstream file( path.string(), std::ios::binary );
    if ( !file ) {
        throw DetailedException( "Cannot open " + path.string() );
    }
    InStreamFromIStream in( file );
    std::vector<DownloadCatalogEntry> entries;
    ReadFormatted( in, MultilineContainer(), entries );
    in.ReadTrailingVersionLine();
    return entries;
}

std::vector<DownloadCatalogEntry> ReadDownloadCatalog( DownloadCatalogPaths const& paths ) {
    try {
        return ReadDownloadCatalogFile( paths.primary );
    } catch ( ... ) {
        Log( 10, "Failed to read the primary download catalog; perhaps it didn't exist.  " +
                     WhatOfCaughtException() );
    }
    try {
        return ReadDownloadCatalogFile( paths.temporary );
    } catch ( ... ) {
        Log( 10, "Failed to read the temporary download catalog; perhaps it didn't exist.  " +
                     WhatOfCaughtException() );
    }
    return {};
}

DownloadCatalogEntry MakeDownloadCatalogEntry(
    std::pair<DownloadIdentifier const, DownloadState> const& download ) {
    DownloadState const& state = download.second;
    DownloadCatalogEntry entry;
    entry.identifier = download.first;
    entry.purgeCount = state.PurgeCount();
    entry.expiration = state.expiration;
    entry.complete = state.Complete();
    entry.creationTime = state.creationTime;
    entry.lastReadTime = state.lastReadTime;
    entry.lastWriteTime = state.lastWriteTime;
    return entry;
}

std::vector<DownloadCatalogEntry> MakeDownloadCatalog(
    std::map<DownloadIdentifier, DownloadState> const& downloads ) {
    std::vector<DownloadCatalogEntry> entries;
    entries.reserve( downloads.size() );
    for ( auto const& download : downloads ) {
        entries.push_back( MakeDownloadCatalogEntry( download ) );
    }
    return entries;
}

void RemoveIncompleteEntries( std::vector<DownloadCatalogEntry>& entries ) {
    entries.erase(
        std::remove_if( entries.begin(), entries.end(),
                        []( DownloadCatalogEntry const& entry ) { return !entry.complete; } ),
        entries.end() );
}

void RemoveEntriesWithMissingFiles( std::vector<DownloadCatalogEntry>& entries,
                                    fs::path const& folder ) {
    auto missing = [&folder]( DownloadCatalogEntry const& entry ) {
        for ( unsigned plane = 0; plane < entry.identifier.PlaneSizes().size(); ++plane ) {
            try {
                boost::system::error_code error;
                fs::file_status const status =
                    fs::status( MakeDownloadFilePath( folder, entry.identifier, plane ), error );
                if ( error || status.type() == fs::file_not_found ) {
                    return true;
                }
            } catch ( ... ) {
                return true;
            }
        }
        return false;
    };
    entries.erase( std::remove_if( entries.begin(), entries.end(), missing ), entries.end() );
}

void RemoveUnservableFilesFromCatalog( fs::path const& folder ) {
    DownloadCatalogPaths const paths = MakeDownloadCatalogPaths( folder );
    std::vector<DownloadCatalogEntry> const read = ReadDownloadCatalog( paths );
    std::vector<DownloadCatalogEntry> kept = read;
    RemoveIncompleteEntries( kept );
    RemoveEntriesWithMissingFiles( kept, folder );
    if ( !( kept == read ) ) {
        WriteDownloadCatalog( paths, kept );
    }
}
