// CommandLineFuzz.cpp - command-line texts split into arguments, and argument lists joined into
// texts that split back into the same arguments.

#include <vector>

#include "FuzzReplay/FuzzCheck.h"
#include "Runtime/ChildProcessOptions.h"

namespace {

// The join keeps arguments apart only where the split can tell them: an empty argument is written
// as nothing and a leading single quote is written bare, as the join's rules have it.
bool Joinable( std::vector<std::string> const& arguments ) {
    for ( std::string const& argument : arguments ) {
        if ( argument.empty() || argument.front() == '\'' ) {
            return false;
        }
    }
    return true;
}

void CheckJoin( std::vector<std::string> const& arguments ) {
    if ( Joinable( arguments ) ) {
        FUZZ_CHECK( ParseCommandLine( ConstructCommandLine( arguments ) ) == arguments );
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    std::string text( reinterpret_cast<char const*>( data ), size );
    CheckJoin( ParseCommandLine( text ) );

    // The same bytes as an argument list, one argument per NUL-separated word.
    std::vector<std::string> words;
    size_t start = 0;
    for ( size_t end; ( end = text.find( '\0', start ) ) != std::string::npos; start = end + 1 ) {
        words.push_back( text.substr( start, end - start ) );
    }
    words.push_back( text.substr( start ) );
    CheckJoin( words );
    ChildProcessOptions options( words );
    FUZZ_CHECK( options.CommandVector() == words );
    return 0;
}
