// ThreadNames.h - the names threads give themselves, and the process-wide registry of them.

#pragma once

#include <string>

class ThreadModel;

// Creates the process's name registry once (its lock comes from the model); safe to race.
void InitThreadRegistry( ThreadModel const& threadModel );

// Sets the calling thread's current name and, when saving is enabled and the registry exists,
// adds the name to those saved for the thread's id. Names accumulate per thread.
void RegisterThreadName( std::string const& name );

// The calling thread's current name; empty if it registered none.
std::string const& GetCurrentThreadName();

// Enables saving under keys of mask AND thread id; 0 (the default) turns saving off.
void EnableSavedThreadNames( unsigned int mask );

// The names saved for key mask AND id, sorted and joined with "+"; empty when there are none.
std::string GetThreadNames( unsigned int id );
