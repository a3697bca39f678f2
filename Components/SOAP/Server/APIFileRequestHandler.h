// APIFileRequestHandler.h - serves the files of a folder to API requests.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Foundation/Range.h"

class HTTPRequest;
class HTTPResponse;
class ServerDiagnosticData;

// Serves regular files that lie inside the folder once every link is resolved; anything else,
// a missing file included, is answered 404 "HTTP 404: Not found.". Safe from any thread.
class APIFileRequestHandler {
public:
    using SendFunction = std::function<void( Range<std::uint8_t const*> )>;

    APIFileRequestHandler() = default;

    APIFileRequestHandler( APIFileRequestHandler const& ) = delete;
    APIFileRequestHandler& operator=( APIFileRequestHandler const& ) = delete;

    // True when the answer has been sent through send; false when the response is prepared for
    // the caller to send.
    bool HandleFileRequest( SendFunction const& send,
                            HTTPRequest const& request,
                            HTTPResponse& response,
                            std::string const& folder,
                            std::string const& relativePath );

    // "Files Served": the files answered since construction; nothing is cached yet.
    void GetDiagnostics( ServerDiagnosticData& data ) const;

private:
    std::atomic<std::uint64_t> m_filesServed{ 0 };
};
