// ZipArchiveFuzz.cpp - any bytes as a zip archive: measured and extracted into a scratch folder,
// from which nothing may escape.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <boost/filesystem.hpp>

#include "Foundation/ZipArchive.h"
#include "FuzzReplay/FuzzCheck.h"

namespace fs = boost::filesystem;

namespace {

// The scratch folder of this process, removed at exit. The removal is registered once the
// folder's path is built, so it runs before the path is destroyed.
fs::path const& Scratch() {
    static fs::path const root = [] {
        std::string pattern = ( fs::temp_directory_path() / "korvel-zip-fuzz-XXXXXX" ).string();
        FUZZ_CHECK( mkdtemp( pattern.data() ) != nullptr );
        return fs::path( pattern );
    }();
    static bool const removedAtExit = [] {
        return std::atexit( [] {
                   boost::system::error_code ignored;
                   fs::remove_all( root, ignored );
               } ) == 0;
    }();
    (void)removedAtExit;
    return root;
}

// Failures of the file system calls on names from the archive are refusals like the archive's own.
template <typename F>
bool AcceptsArchive( F&& f ) {
    try {
        return Accepts( f );
    } catch ( fs::filesystem_error const& ) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    fs::path const archive = Scratch() / "archive.zip";
    fs::path const destination = Scratch() / "out" / "here";
    {
        std::ofstream out( archive.string(), std::ios::binary | std::ios::trunc );
        out.write( reinterpret_cast<char const*>( data ), static_cast<std::streamsize>( size ) );
        FUZZ_CHECK( out.good() );
    }
    fs::create_directories( destination );

    AcceptsArchive( [&] { GetUnzippedSize( archive.string() ); } );
    AcceptsArchive( [&] { UnzipFile( archive.string(), destination.string() ); } );

    // Everything extracted lies below the destination, and is a plain file or folder.
    for ( fs::directory_entry const& entry : fs::directory_iterator( Scratch() ) ) {
        FUZZ_CHECK( entry.path() == archive || entry.path() == Scratch() / "out" );
    }
    for ( fs::directory_entry const& entry : fs::directory_iterator( Scratch() / "out" ) ) {
        FUZZ_CHECK( entry.path() == destination );
    }
    std::string const partialPrefix = ".korvel-unzip-" + std::to_string( getpid() ) + "-";
    for ( fs::recursive_directory_iterator it( destination ), end; it != end; ++it ) {
        fs::file_status status = fs::symlink_status( it->path() );
        FUZZ_CHECK( status.type() == fs::regular_file || status.type() == fs::directory_file );
        // No partly written file is left behind (an entry may carry any name, this one's too).
        FUZZ_CHECK( it->path().filename().string().rfind( partialPrefix, 0 ) != 0 );
    }
    fs::remove_all( Scratch() / "out" );
    return 0;
}
