// DiagnosticsJSON.h - the JSON form of diagnostic groups.

#pragma once

#include <vector>

#include <boost/filesystem/fstream.hpp>

#include "Foundation/ServerDiagnosticData.h"

class JSONWriter;

// Writes one group at the writer's current position (an array): an object with one member,
// the name with blanks as underscores, holding one single-member object per pair in key order.
// Messages and verbosity are not written. InvalidJSONStructure from the writer passes on.
void JSONSave( JSONWriter& writer, ServerDiagnosticData const& data );

// The whole list as one indented document {"info": [...]}, written to the stream in one piece.
void SerializeServerDiagnosticsAsJSON( boost::filesystem::basic_ofstream<char>& stream,
                                       std::vector<ServerDiagnosticData> const& data );
