// FuzzReplay.h - runs saved inputs through fuzz targets in builds without libFuzzer.

#pragma once

#include <cstddef>
#include <cstdint>

// One fuzz entry point as linked into a replay executable: its libFuzzer functions, renamed at
// compile time so that all targets of a component share one executable.
struct FuzzReplayTarget {
    const char* name;
    int ( *testOneInput )( const uint8_t* data, size_t size );
    int ( *initialize )( int* argc, char*** argv );  // null when the target has none
};

// Runs the target named by argv[1] on every regular file named by argv[2...] or found directly
// in a folder so named, in name order. Says which file runs before running it, so a sanitizer
// report or a hang points at its input. Returns 0 when every input ran; 1 on a bad command line,
// an unknown target, an unreadable path or a folder without inputs.
int FuzzReplayMain( int argc, char** argv, const FuzzReplayTarget* targets, size_t targetCount );
