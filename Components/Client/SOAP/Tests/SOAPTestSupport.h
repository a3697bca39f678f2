// SOAPTestSupport.h - a local API endpoint over temporary folders with the agent's real download
// manager, its requests as bodies and as raw HTTP on loopback sockets.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Client/ActionEvaluationInterface.h"
#include "Client/Downloads/DownloadManager.h"
#include "Client/Downloads/Tests/DownloadManagerTestSupport.h"
#include "Client/SOAP/ClientSOAPRequest.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Download/FileBufferCache.h"
#include "Foundation/TempFiles.h"
#include "Network/ConnectionFactory.h"
#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Runtime/Clock.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "Topology/NetworkConfig.h"

namespace SOAPTesting {

// A port nobody listens on at the moment of asking.
inline unsigned short FreePort() {
    int const probe = ::socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    socklen_t length = sizeof address;
    ::bind( probe, reinterpret_cast<sockaddr*>( &address ), sizeof address );
    ::getsockname( probe, reinterpret_cast<sockaddr*>( &address ), &length );
    ::close( probe );
    return ntohs( address.sin_port );
}

// The endpoint over a temporary folder: its own pumps, a session folder and a download folder,
// and the agent's download manager over the same folder, attached by Attach().
class SOAPFixture : public ::testing::Test {
protected:
    SOAPFixture() = default;

    ~SOAPFixture() override {
        if ( server ) {
            server->Stop();
            server.reset();
        }
        manager.reset();
    }

    std::string Folder() const { return temp.GetPath().string(); }

    std::string DownloadFolder() const { return Folder() + "/Downloads"; }

    void Make( bool useSession = true, unsigned maxConnections = 64 ) {
        if ( server ) {
            server->Stop();
            server.reset();
        }
        ClientSOAPServerSettings settings;
        settings.useSession = useSession;
        settings.downloadFolder = DownloadFolder();
        settings.sessionFolder = Folder();
        settings.maxConnections = maxConnections;
        ConfigureSettings( settings );
        server = std::make_unique<ClientSOAPServer>( threadModel, clock, address, acceptingPump,
                                                     pumpFactory, std::move( settings ) );
    }

    virtual void ConfigureSettings( ClientSOAPServerSettings& ) {}

    void Attach() {
        boost::filesystem::create_directories( DownloadFolder() );
        manager = std::make_unique<DownloadManager>( threadModel, clock, cache, DownloadFolder(),
                                                     nodeSchedule, output, stop, config, 1,
                                                     evaluation, factory, nullptr );
        manager->SetSpaceQueryForTesting( []( std::string const& ) { return 1ull << 40; } );
    }

    // The answer's body after the blank line.
    static std::string Body( std::string const& answer ) {
        std::size_t const at = answer.find( "\n\n" );
        return at == std::string::npos ? std::string() : answer.substr( at + 2 );
    }

    std::string Process( std::string const& body ) {
        return ProcessClientSOAPRequest( *server, body );
    }

    struct Started {
        Started() { DownloadTesting::InitializeOnce(); }
    } started;
    ScopedTempDir temp;
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    StopEvent stop;
    Posix::Network network{ threadModel, clock };
    unsigned short port = FreePort();
    SocketAddress address = Posix::MakeIP4SocketAddress( 127, 0, 0, 1, port );
    Posix::ConnectionAcceptingPump acceptingPump{ network, threadModel, clock, nullptr };
    Posix::StreamPumpFactory pumpFactory{ network, threadModel };
    NetworkConfig config{ clock, network, threadModel, Folder(),
                          Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 1 ) };
    StreamFileBufferCache cache{ clock };
    ActionEvaluationInterface evaluation{ DownloadTesting::SharedChildren(), threadModel, cache,
                                          Folder(), true, nullptr };
    MainWorkSchedule nodeSchedule{ clock, threadModel, 0, TimeDifference( 0 ),
                                   MainWorkSchedule::kNoCapacityLimit };
    DownloadTesting::PeerlessOutput output;
    ConnectionFactory factory{ network, clock, threadModel, stop };
    std::unique_ptr<DownloadManager> manager;
    std::unique_ptr<ClientSOAPServer> server;
};

// One connection to the endpoint on loopback: sends what it is given and reads until the peer
// closes (or 20 s pass).
class RawClient {
public:
    explicit RawClient( unsigned short port ) : m_fd( ::socket( AF_INET, SOCK_STREAM, 0 ) ) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        address.sin_port = htons( port );
        m_connected =
            ::connect( m_fd, reinterpret_cast<sockaddr*>( &address ), sizeof address ) == 0;
    }

    ~RawClient() { ::close( m_fd ); }

    RawClient( RawClient const& ) = delete;
    RawClient& operator=( RawClient const& ) = delete;

    bool Connected() const { return m_connected; }

    // False once the peer has closed or reset the connection.
    bool Send( std::string const& bytes ) {
        return ::send( m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL ) ==
               static_cast<ssize_t>( bytes.size() );
    }

    // Everything until the peer closes.
    std::string ReadAll( int timeoutMs = 20000 ) {
        std::string all;
        char buffer[65536];
        for ( ;; ) {
            pollfd p{ m_fd, POLLIN, 0 };
            if ( ::poll( &p, 1, timeoutMs ) <= 0 ) {
                return all;
            }
            ssize_t const n = ::recv( m_fd, buffer, sizeof buffer, 0 );
            if ( n <= 0 ) {
                m_closed = true;
                return all;
            }
            all.append( buffer, static_cast<std::size_t>( n ) );
        }
    }

    // Whether something (data or the end) arrives within the time.
    bool Readable( int timeoutMs ) {
        pollfd p{ m_fd, POLLIN, 0 };
        return ::poll( &p, 1, timeoutMs ) > 0;
    }

    bool Closed() const { return m_closed; }

private:
    int m_fd;
    bool m_connected = false;
    bool m_closed = false;
};

// A request to the endpoint with the given headers before the blank line.
inline std::string HTTPRequest( std::string const& body,
                                std::string const& headers = "Host: 127.0.0.1\r\n" ) {
    return "POST / HTTP/1.0\r\n" + headers + "Content-Length: " + std::to_string( body.size() ) +
           "\r\n\r\n" + body;
}

// A request body of the command with the session and the rest of the request element's
// children.
inline std::string Request( std::string const& command,
                            std::string const& session,
                            std::string const& rest ) {
    return "<korvel_soap_request><command>" + command + "</command><session>" + session +
           "</session>" + rest + "</korvel_soap_request>";
}

}  // namespace SOAPTesting
