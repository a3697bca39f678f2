// LastModifiedCacheFuzz.cpp - fuzz target of the ".modified" file reader over one file's bytes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Download/LastModifiedCache.h"
#include "Foundation/StringUtilities.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    static std::string const folder = "/tmp/lastmod-fuzz-" + std::to_string( ::getpid() );
    static std::string const progress = folder + "/p_1";
    static bool const made = ( ::mkdir( folder.c_str(), 0700 ), true );
    (void)made;
    StringToFile( std::string( reinterpret_cast<char const*>( data ), size ),
                  boost::filesystem::path( progress + ".modified" ) );
    // Any bytes load without throwing; what loads saves and reloads the same.
    LastModifiedCache cache( "u", progress, folder, "h" );
    cache.IsCacheUpToDate( Time_t_to_AbsoluteTime( 1 ) );
    // Times stay exact through the conversions within 2^52 seconds.
    double const seconds = cache.RecordedTime().Seconds();
    if ( cache.RecordedHash().find_first_of( "\r\n" ) == std::string::npos &&
         !cache.RecordedHash().empty() && seconds < 4.5e15 && seconds > -4.5e15 ) {
        cache.Save( cache.RecordedTime(), cache.RecordedHash() );
        LastModifiedCache const again( "u", progress, folder, "h" );
        FUZZ_CHECK( again.RecordedTime() == cache.RecordedTime() &&
                    again.RecordedHash() == cache.RecordedHash() );
    }
    return 0;
}
