// SensorEnvironment.h - the environment variables every sensor process receives.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Owned.h"
#include "Runtime/ReadWriteLock.h"

class AppConfig;
class ChildProcessOptions;
class ClientAddress;
class SocketAddress;
class ThreadModel;

// The changing part of the sensor processes' environment, updated as the agent configures
// itself, and a version that advances when the client's addresses change. Reads take the read
// lock and changes the write lock, so sensor threads read while the configuration writes.
class SensorEnvironment {
public:
    struct Variables {
        std::uint32_t version = 0;
        std::string clientIP;
        std::string clientNatIP;
        std::string listenPort;
        std::string soapPort;
        std::string computerID;
        std::string serverName;
        std::string serverIP;
        std::string serverPort;
        std::string serverNameList;
    };

    explicit SensorEnvironment( ThreadModel const& threadModel );

    void SetClientAddress( ClientAddress const& address );
    void SetServer( std::string const& serverName,
                    SocketAddress const& serverAddress,
                    AppConfig const& settings );
    void SetComputerID( std::uint32_t id );
    void SetListenPort( std::uint32_t port );
    void SetSOAPPort( std::uint32_t port );
    std::uint32_t GetVersion() const;

    // The executable's root, path and version, then each stored text that is not empty.
    void AddEnvironmentVariables( ChildProcessOptions& options ) const;
    void AddIfNotEmptyString( ChildProcessOptions& options,
                              char const* name,
                              std::string const& value ) const;

private:
    Variables m_variables;
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
};
