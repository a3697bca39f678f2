// StreamLogOutput.h - a log output that writes prefixed statements straight to a stream.

#pragma once

#include <ostream>
#include <string>

#include "Foundation/LogStream.h"

// Writes each statement to the stream with its line prefix (time, level, thread id, no thread
// name), holding the log mutex so that statements from different threads do not interleave. Ends
// the record with a newline unless the text already ends with one; does not flush. The stream is
// not owned and must outlive the output.
class StreamLogOutput : public LogOutput {
public:
    explicit StreamLogOutput( std::ostream& stream ) : m_stream( stream ) {}

    void Output( std::string& text, unsigned level, LogName name ) override;

private:
    std::ostream& m_stream;
};
