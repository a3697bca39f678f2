// ConfigCommandFuzz.cpp - any words after "config" (one word per NUL-separated piece of the input)
// run against a small settings store: the command answers with an exit status, never an exception.

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "Config/AppConfigCLI.h"
#include "Config/MockAppConfig.h"
#include "FuzzReplay/FuzzCheck.h"

// Set actions without a value read standard input: make it empty rather than the terminal's.
extern "C" int LLVMFuzzerInitialize( int*, char*** ) {
    int const null = open( "/dev/null", O_RDONLY | O_CLOEXEC );
    FUZZ_CHECK( null >= 0 && dup2( null, STDIN_FILENO ) == STDIN_FILENO );
    close( null );
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    std::string text( reinterpret_cast<char const*>( data ), size );
    std::vector<std::string> words;
    size_t start = 0;
    for ( size_t end; ( end = text.find( '\0', start ) ) != std::string::npos; start = end + 1 ) {
        words.push_back( text.substr( start, end - start ) );
    }
    words.push_back( text.substr( start ) );

    MockAppConfig store;
    store.SetString( "Agent.Server", "server.example" );
    store.SetNumeric( "Agent.Port", 17472 );
    store.SetString( "Agent.Proxy.Host", "proxy.example" );
    FuzzLog log;
    std::ostringstream out;
    std::ostringstream err;
    int status = AppConfigCLI::RunConfigCommand( store, words, out, err );
    FUZZ_CHECK( status == 0 || status == 1 );
    // A refusal says why.
    FUZZ_CHECK( status == 0 || !err.str().empty() );
    return 0;
}
