// UNCFetchableFile.cpp - a UNC source: one file copied in fixed-size reads, or a folder packed into
// a zip archive, with progress.

#include "Download/UNCFetchableFile.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Download/ProgressFile.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/UnixFileSink.h"
#include "Foundation/ZipArchive.h"

namespace {

constexpr std::size_t kReadSize = 16384;  // bytes per read of a copied file

std::string PercentDecode( std::string const& text ) {
    std::string decoded;
    CURL* handle = curl_easy_init();
    if ( handle == nullptr ) {
        throw DetailedException( "Error initializing curl!" );
    }
    int length = 0;
    char* raw =
        curl_easy_unescape( handle, text.c_str(), static_cast<int>( text.size() ), &length );
    if ( raw != nullptr ) {
        decoded = raw;  // ends at the first zero byte
        curl_free( raw );
    }
    curl_easy_cleanup( handle );
    return decoded;
}

}  // namespace

UNCFetchableFile::UNCFetchableFile( std::string const& downloadLocation,
                                    std::string const& destination,
                                    bool enableFolderProgress )
    : FetchableFile( destination ), m_enableFolderProgress( enableFolderProgress ) {
    KORVEL_ASSERT( UNCFetchableFile::IsUNCPath( downloadLocation ) );
    std::string source = PercentDecode( downloadLocation );
    for ( char& c : source ) {
        if ( c == '/' ) {
            c = '\\';
        }
        c = static_cast<char>( std::tolower( static_cast<unsigned char>( c ) ) );
    }
    m_source = source;
    KORVEL_LOG( 90, "UNC path: " << m_source );
}

bool UNCFetchableFile::IsUNCPath( std::string const& text ) {
    return text.size() >= 2 &&
           ( ( text[0] == '\\' && text[1] == '\\' ) || ( text[0] == '/' && text[1] == '/' ) );
}

AbsoluteTime UNCFetchableFile::SourceLastModifiedTime() {
    boost::system::error_code error;
    if ( !boost::filesystem::exists( m_source, error ) || error ) {
        return AbsoluteTime();
    }
    return Time_t_to_AbsoluteTime(
        static_cast<long>( boost::filesystem::last_write_time( m_source ) ) );
}

bool UNCFetchableFile::Fetch( ProgressFile& progress ) {
    boost::system::error_code error;
    auto status = boost::filesystem::status( m_source, error );
    if ( error || !boost::filesystem::exists( status ) ) {
        KORVEL_LOG( 10,
                    "Cannot open share file "
                        << m_source
                        << " - check permissions for Korvel Service Account and/or existence of "
                           "file" );
        return false;
    }
    return boost::filesystem::is_directory( status ) ? FetchFolder( progress )
                                                     : FetchFile( progress );
}

bool UNCFetchableFile::FetchFile( ProgressFile& progress ) {
    progress.Begin( ProgressFileNow(), boost::filesystem::file_size( m_source ) );
    KORVEL_LOG( 90, "UNC path is a file. Size: " << progress.m_data.bytesTotal );
    std::ifstream in( m_source, std::ios::binary );
    if ( !in ) {
        KORVEL_LOG( 10, "Could not open source file: " << m_source );
        return false;
    }
    KORVEL_LOG( 90, "Opening temp file " << m_path << " for writing" );
    // The destination is made like every file of the fetcher (never world-writable); failures to
    // open or write it leave as ErrnoException.
    UnixFileSink out( m_path, UnixFileSink::Create );
    std::vector<char> buffer( kReadSize );
    bool first = true;
    int nextPercent = 0;
    auto lastStore = std::chrono::steady_clock::now();
    while ( !in.eof() ) {
        in.read( buffer.data(), static_cast<std::streamsize>( buffer.size() ) );
        std::streamsize count = in.gcount();
        if ( in.bad() ) {
            break;  // a failed read counts as the end of the file
        }
        progress.m_data.bytesRead += static_cast<std::uint64_t>( count );
        // Every read updates the record in memory; it is stored at each percentage step, once a
        // second and at the end, so a large copy is not dominated by record renames.
        std::uint64_t total = progress.m_data.bytesTotal;
        int percent =
            total == 0 ? 100 : static_cast<int>( progress.m_data.bytesRead * 100 / total );
        auto now = std::chrono::steady_clock::now();
        if ( first || percent >= nextPercent || progress.m_data.bytesRead >= total ||
             now - lastStore >= std::chrono::seconds( 1 ) ) {
            progress.store();
            lastStore = now;
            nextPercent = percent + 1;
        }
        if ( first ) {
            KORVEL_LOG( 90, "Writing stream into temp file " << m_path );
            first = false;
        }
        auto const* bytes = reinterpret_cast<std::uint8_t const*>( buffer.data() );
        out.Write( Range<std::uint8_t const*>( bytes, bytes + count ) );
        if ( progress.m_data.bytesRead >= progress.m_data.bytesTotal ) {
            break;
        }
    }
    KORVEL_LOG( 90, "Successful end of stream, closing stream and temp file " << m_path );
    in.close();
    out.End();
    return true;
}

bool UNCFetchableFile::FetchFolder( ProgressFile& progress ) {
    // The packer names entries from the folder's parent on, so it is given the full path: a UNC
    // text is a relative path here.
    std::string folder = boost::filesystem::absolute( m_source ).string();
    std::uint64_t total = m_enableFolderProgress ? CountZippableFileSize( folder ) : 0;
    progress.Begin( ProgressFileNow(), total );
    KORVEL_LOG( 90, "UNC path is a folder, zipping up recursively" );
    ZipFile( m_path, folder,
             [&progress]( std::string const&, std::string const&, unsigned long bytes ) {
                 progress.m_data.bytesRead += bytes;
             } );
    progress.m_data.bytesTotal = progress.m_data.bytesRead = boost::filesystem::file_size( m_path );
    progress.store();
    KORVEL_LOG(
        90, "Zipped completed for folder " << m_source << ". Size=" << progress.m_data.bytesTotal );
    return true;
}
