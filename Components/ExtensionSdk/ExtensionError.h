// ExtensionError.h - the one exception of the extension protocol, with its code and detail.

#pragma once

#include <stdexcept>
#include <string>

namespace korvel::client_extensions::api {

// The codes that travel in a reply's code field and as a call function's result.
enum ErrorCode : int {
    kSuccess = 0,
    kUnknownError = 1,
    kUnrecognizedCommand = 2,
    kUnrecognizedProvider = 3,
    kUnrecognizedExtension = 4,
    kInvalidArgument = 5,
    kNotImplemented = 6,
    kStopped = 7,
};

// A failure of the extension protocol, with its code (negative: a custom code) and detail.
class Error : public std::runtime_error {
public:
    explicit Error( int code );
    Error( int code, std::string const& detail );

    int GetCode() const { return m_code; }

    // The detail alone, as a reply's message carries it.
    std::string const& GetMessageString() const { return m_message; }

    static std::string MakeMessage( int code, std::string const& detail );

private:
    int m_code;
    std::string m_message;
};

}  // namespace korvel::client_extensions::api
