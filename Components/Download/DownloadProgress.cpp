// DownloadProgress.cpp - the progress record's text form, its atomic saving and loading with
// the ".last" fall-back.

#include "Download/DownloadProgress.h"

#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "Foundation/InStream.h"
#include "Foundation/LogStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/StreamVersion.h"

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

void SaveDownloadProgress( std::string const& path, DownloadProgressData const& data ) {
    try {
        std::ostringstream text;
        {
            OutStreamToOStream out( text, MakeStreamVersion( 2017, 5, 25 ) );
            out << data;
        }
        std::string const bytes = text.str();
        RenamingTempFileSink sink( path );
        sink.Write( Range<std::uint8_t const*>(
            reinterpret_cast<std::uint8_t const*>( bytes.data() ),
            reinterpret_cast<std::uint8_t const*>( bytes.data() ) + bytes.size() ) );
        sink.End();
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
