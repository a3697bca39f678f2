// DownloadProgress.cpp - the progress record's text form, its atomic saving and loading with
// the ".last" fall-back.

#include "Download/DownloadProgress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "Foundation/InStream.h"
#include "Foundation/LogStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/StreamVersion.h"
#include "Foundation/TempFiles.h"
#include "Runtime/Posix/FileDescriptor.h"

namespace fs = boost::filesystem;

namespace {

UnsignedDecimal const kByteCountField{ 20 };
UnsignedDecimal const kStatusField{ 10 };
AbsoluteTimeFormat const kTime{ TimeDifference( 1 ) };

void Log( unsigned level, std::string const& text ) {
    LogStream log( level, LogName::General, GetDynamicLogThreshold() );
    log << text;
}

void ReadProgressFile( std::string const& path, DownloadProgressData& data ) {
    Log( 90, "Begin load progress from " + path );
    std::ifstream file;
    file.exceptions( std::ios::badbit | std::ios::failbit );
    file.open( path, std::ios::binary );
    InStreamFromIStream in( file );
    in >> data;
    Log( 90, "End load progress from " + path );
}

// A new file beside path (created exclusively, never through a link) renamed over it, without
// a sync: readers still see a whole record.
void WriteBesideAndRename( std::string const& path, Range<std::uint8_t const*> octets ) {
    fs::path const target( path );
    ScopedTempFile temporary( target.parent_path(), ScopedTempFile::CreateNew() );
    {
        Posix::OwnedFileDescriptor const fd =
            Posix::OpenFile( temporary.path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW );
        for ( std::size_t done = 0; done < octets.size(); ) {
            ssize_t const written =
                ::write( fd.Get().Value(), octets.begin() + done, octets.size() - done );
            if ( written < 0 && errno == EINTR ) {
                continue;
            }
            if ( written <= 0 ) {
                throw ErrnoException( "Failed to write file \"" + temporary.path + "\"",
                                      written < 0 ? errno : EIO );
            }
            done += std::size_t( written );
        }
    }
    fs::rename( temporary.path, target );
}

}  // namespace

bool DownloadProgressData::IsRecent( AbsoluteTime now, TimeDifference maxAge ) const {
    if ( now < stored ) {
        return true;
    }
    return now - stored < maxAge;
}

OutStream& operator<<( OutStream& out, DownloadProgressData const& data ) {
    WriteFormattedUIntMax( out, kByteCountField, data.bytesRead );
    WriteFormattedUIntMax( out, kByteCountField, data.bytesTotal );
    WriteFormatted( out, kTime, data.started );
    WriteFormatted( out, kTime, data.stored );
    WriteFormattedUIntMax( out, kStatusField, data.status );
    out << data.hash;
    return out;
}

InStream& operator>>( InStream& in, DownloadProgressData& data ) {
    data.bytesRead = ReadFormattedUIntMax( in, kByteCountField, UINT64_MAX );
    data.bytesTotal = ReadFormattedUIntMax( in, kByteCountField, UINT64_MAX );
    ReadFormatted( in, kTime, data.started );
    ReadFormatted( in, kTime, data.stored );
    data.status = std::uint32_t( ReadFormattedUIntMax( in, kStatusField, 4294967295u ) );
    in >> data.hash;
    return in;
}

void SaveDownloadProgress( std::string const& path,
                           DownloadProgressData const& data,
                           ProgressWrite write ) {
    try {
        std::ostringstream text;
        {
            OutStreamToOStream out( text, MakeStreamVersion( 2017, 5, 25 ) );
            out << data;
        }
        std::string const bytes = text.str();
        Range<std::uint8_t const*> const octets(
            reinterpret_cast<std::uint8_t const*>( bytes.data() ),
            reinterpret_cast<std::uint8_t const*>( bytes.data() ) + bytes.size() );
        if ( write == ProgressWrite::Advisory ) {
            WriteBesideAndRename( path, octets );
        } else {
            RenamingTempFileSink sink( path );
            sink.Write( octets );
            sink.End();
        }
        Log( 90, "Saved progress to " + path );
    } catch ( ... ) {
        Log( 10, "Failed to save progress to " + path + " - " + WhatOfCaughtException() );
        throw;
    }
}

DownloadProgressData GetDownloadProgress( std::string const& path ) {
    std::string const last = path + ".last";
    DownloadProgressData result;
    bool const mainExists = fs::exists( path );
    bool const lastExists = fs::exists( last );
    if ( !mainExists && !lastExists ) {
        Log( 40, "GetDownloadProgress: " + path +
                     " and .last file do not exist. Cannot get download progress, this might be "
                     "a new download." );
        return result;
    }
    if ( mainExists ) {
        try {
            ReadProgressFile( path, result );
            if ( lastExists ) {
                SaveDownloadProgress( last, result );
            }
            return result;
        } catch ( ... ) {
            if ( !lastExists ) {
                throw;
            }
            Log( 20, "Failed to load progress from " + path + " trying " + last + " - " +
                         WhatOfCaughtException() );
        }
    }
    try {
        ReadProgressFile( last, result );
    } catch ( ... ) {
        Log( 10, "Failed to load progress from " + last + " - " + WhatOfCaughtException() );
    }
    return result;
}

Potential<DownloadProgressData> MaybeGetDownloadProgress( std::string const& path ) {
    if ( !fs::exists( path ) ) {
        return {};
    }
    return GetDownloadProgress( path );
}
