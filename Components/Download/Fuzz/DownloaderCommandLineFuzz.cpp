// DownloaderCommandLineFuzz.cpp - fuzz target of the downloader program's command line, one
// argument a line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Download/DownloaderCommandLine.h"
#include "Foundation/PercentEncoding.h"
#include "Foundation/StringHelpers.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    std::string const text( reinterpret_cast<char const*>( data ), size );
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for ( std::size_t end; ( end = text.find( '\n', start ) ) != std::string::npos;
          start = end + 1 ) {
        arguments.push_back( text.substr( start, end - start ) );
    }
    arguments.push_back( text.substr( start ) );
    DownloaderCommand command;
    if ( !Accepts( [&] { command = ParseDownloaderCommandLine( arguments ); } ) ) {
        return 0;
    }
    for ( std::string const* field :
          { &command.progressFile, &command.url, &command.hash, &command.uploadHostsFile } ) {
        FUZZ_CHECK( !field->empty() );
        FUZZ_CHECK( field->find( '\0' ) == std::string::npos );
    }
    FUZZ_CHECK( command.hash == "0" || command.hash.size() == 64 );
    FUZZ_CHECK( command.refusePrivateTargets || command.privateHostsAllowed.empty() );
    for ( std::string const& host : command.privateHostsAllowed ) {
        FUZZ_CHECK( !host.empty() && host.find( ',' ) == std::string::npos );
    }
    // What the server would send for the decoded values reads back the same.
    DownloaderCommand const again = ParseDownloaderCommandLine(
        { "download", PercentEncodeString( command.progressFile, true ),
          PercentEncodeString( command.url, true ), PercentEncodeString( command.hash, true ),
          PercentEncodeString( command.uploadHostsFile, true ) } );
    FUZZ_CHECK( again.progressFile == command.progressFile && again.url == command.url &&
                again.hash == command.hash && again.uploadHostsFile == command.uploadHostsFile );
    return 0;
}
