// OpenSSLError.h - reading OpenSSL's error queue and the exception that carries it.

#pragma once

#include <string>
#include <vector>

#include "Foundation/Exceptions.h"

class OpenSSLErrors {
public:
    // One text per queued error, oldest first; the queue is drained. An error that carries a
    // data text has it appended in brackets.
    static std::vector<std::string> GetErrors();

    // GetErrors() joined with "\n"; empty when the queue was empty.
    static std::string GetErrorString();
};

// A failure of OpenSSL: the message, then ": " and the drained error queue one error a line, or
// the message alone when the queue was empty. Making one drains the queue.
class OpenSSLError : public DetailedException {
public:
    OpenSSLError();
    explicit OpenSSLError( std::string const& message );
};
