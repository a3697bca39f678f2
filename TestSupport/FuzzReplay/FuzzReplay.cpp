// FuzzReplay.cpp - the replay driver shared by every component's fuzz replay executable.

#include "FuzzReplay.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

bool ReadFile( std::filesystem::path const& path, std::vector<uint8_t>& content ) {
    std::ifstream in( path, std::ios::binary );
    if ( !in ) {
        return false;
    }
    content.assign( std::istreambuf_iterator<char>( in ), std::istreambuf_iterator<char>() );
    return !in.bad();
}

// The inputs a path names: itself when a file, else the regular files directly in it, sorted so
// that every run replays in the same order.
bool CollectInputs( std::filesystem::path const& path,
                    std::vector<std::filesystem::path>& inputs ) {
    std::error_code error;
    if ( std::filesystem::is_directory( path, error ) ) {
        std::vector<std::filesystem::path> found;
        for ( auto const& entry : std::filesystem::directory_iterator( path, error ) ) {
            if ( entry.is_regular_file( error ) ) {
                found.push_back( entry.path() );
            }
        }
        if ( error || found.empty() ) {
            std::cerr << "no inputs in " << path << '\n';
            return false;
        }
        std::sort( found.begin(), found.end() );
        inputs.insert( inputs.end(), found.begin(), found.end() );
        return true;
    }
    if ( std::filesystem::is_regular_file( path, error ) ) {
        inputs.push_back( path );
        return true;
    }
    std::cerr << "not a file or folder: " << path << '\n';
    return false;
}

}  // namespace

int FuzzReplayMain( int argc, char** argv, const FuzzReplayTarget* targets, size_t targetCount ) {
    if ( argc < 3 ) {
        std::cerr << "usage: " << argv[0] << " <target> <file or folder>...\ntargets:";
        for ( size_t i = 0; i < targetCount; ++i ) {
            std::cerr << ' ' << targets[i].name;
        }
        std::cerr << '\n';
        return 1;
    }
    const FuzzReplayTarget* target = nullptr;
    for ( size_t i = 0; i < targetCount; ++i ) {
        if ( std::strcmp( targets[i].name, argv[1] ) == 0 ) {
            target = &targets[i];
        }
    }
    if ( target == nullptr ) {
        std::cerr << "unknown fuzz target '" << argv[1] << "'\n";
        return 1;
    }
    std::vector<std::filesystem::path> inputs;
    for ( int i = 2; i < argc; ++i ) {
        if ( !CollectInputs( argv[i], inputs ) ) {
            return 1;
        }
    }
    if ( target->initialize != nullptr ) {
        target->initialize( &argc, &argv );
    }
    std::vector<uint8_t> content;
    for ( auto const& input : inputs ) {
        if ( !ReadFile( input, content ) ) {
            std::cerr << "cannot read " << input << '\n';
            return 1;
        }
        std::cout << "running " << input.string() << " (" << content.size() << " bytes)"
                  << std::endl;
        // A copy of exactly the input's size, so that the sanitizer catches any read past its end
        // as libFuzzer's own buffer would.
        std::unique_ptr<uint8_t[]> copy( new uint8_t[content.size()] );
        std::copy( content.begin(), content.end(), copy.get() );
        target->testOneInput( copy.get(), content.size() );
    }
    std::cout << "replayed " << inputs.size() << " inputs through " << target->name << std::endl;
    return 0;
}
