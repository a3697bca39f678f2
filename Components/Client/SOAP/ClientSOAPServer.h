// ClientSOAPServer.h - the agent's local API endpoint: its listening address, pool of connection
// handlers, optional TLS, session token file and Host whitelist.

#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Owned.h"
#include "Network/Socket.h"
#include "Network/SocketAddress.h"
#include "Runtime/Mutex.h"
#include "Runtime/TimeDifference.h"

class ClientSOAPHandler;
class Clock;
class ConnectionAcceptingPump;
class DownloadManager;
class PrivateKey;
class SSLContext;
class StreamPumpFactory;
class ThreadModel;

// What a server is built from besides its pumps.
struct ClientSOAPServerSettings {
    // Out of line, where the key's type is complete.
    ClientSOAPServerSettings();
    ClientSOAPServerSettings( ClientSOAPServerSettings&& other );
    ~ClientSOAPServerSettings();

    Owned<PrivateKey*> privateKey;
    std::string certificatePath;
    bool useSSL = false;
    bool useSession = true;
    std::string downloadFolder;
    // Where "soap_session" is written: the executable's folder in the agent.
    std::string sessionFolder;
    // Connections served at once; further ones are closed as they arrive.
    unsigned maxConnections = 64;
    // The largest request body a connection takes.
    std::size_t maxBodyBytes = 1 << 20;
};

// Listens on one address (loopback unless both TLS and sessions are on) and hands each accepted
// connection to a ready handler, which answers one request on the connection's pump thread. The
// main thread constructs, starts, stops and destroys it; the accepting pump's thread runs
// Accept; handler threads read the token, the whitelist and the two flags. The session token,
// when sessions are on, is published in a file only the agent's user can read, for local programs
// of that user (root) and for the actions the agent runs.
class ClientSOAPServer {
public:
    static constexpr char const* SESSION_FILE_NAME = "soap_session";

    // Registers the commands, builds the whitelist and, with sessions on, writes the token file
    // (its errors propagate).
    ClientSOAPServer( ThreadModel& threadModel,
                      Clock& clock,
                      SocketAddress const& listenAddress,
                      ConnectionAcceptingPump& acceptingPump,
                      StreamPumpFactory& pumpFactory,
                      ClientSOAPServerSettings settings );
    // Deletes the handlers and removes the token file; the owner stops the server first.
    ~ClientSOAPServer();
    ClientSOAPServer( ClientSOAPServer const& ) = delete;
    ClientSOAPServer& operator=( ClientSOAPServer const& ) = delete;

    // Told "ClientSOAPServer::Start", "::Stop", "::SetUseHostWhitelist", "::SetRejectOriginHeader"
    // as each begins (what it throws leaves the operation) and "~ClientSOAPServer" at the end:
    // the agent's run keeps its record of component calls with it.
    using CallObserver = std::function<void( std::string const& operation )>;
    void SetCallObserver( CallObserver observer ) { m_observer = std::move( observer ); }

    void Start( DownloadManager& downloadManager );
    // Makes the TLS context once and listens; throws when the address may not or cannot be used.
    void Start();
    void Stop();
    void Restart();
    void Reset();

    bool Accept( SocketAddress const& peer, OwnedStreamSocket socket );
    // A ready handler (its ready flag cleared) or a new one; null when the connection bound is
    // reached. Call with the handler lock held (Accept does).
    ClientSOAPHandler* GetHandler();

    std::string const& GetSessionToken() const { return m_sessionToken; }

    bool IsWhitelistedHostHeader( std::string const& host ) const;
    void SetUseHostWhitelist( bool use );
    bool GetUseHostWhitelist() const { return m_useHostWhitelist.load() != 0; }
    void SetRejectOriginHeader( bool reject );
    // Both flags at once, as the periodic stop check applies them; not told to the observer.
    void ApplyRequestChecks( bool useHostWhitelist, bool rejectOriginHeader );
    bool GetRejectOriginHeader() const { return m_rejectOriginHeader.load() != 0; }
    void SetInactivityTimeout( TimeDifference const& timeout ) { m_inactivityTimeout = timeout; }
    bool GetErrorFlag() const;
    void ClearErrorFlag();

    DownloadManager* GetDownloadManager() const { return m_downloadManager; }

    std::string const& GetDownloadFolder() const { return m_downloadFolder; }

    std::size_t GetMaxBodyBytes() const { return m_maxBodyBytes; }

    std::size_t GetHandlerCountForTesting();

    std::string GetSessionFilePath() const;

private:
    void Observe( char const* operation );

    CallObserver m_observer;
    ThreadModel& m_threadModel;
    Clock& m_clock;
    SocketAddress m_listenAddress;
    ConnectionAcceptingPump& m_acceptingPump;
    StreamPumpFactory& m_pumpFactory;
    Owned<Mutex*, DisposeByDeleting> m_handlerMutex;
    Owned<Mutex*, DisposeByDeleting> m_pumpMutex;
    TimeDifference m_inactivityTimeout;
    std::vector<ClientSOAPHandler*> m_handlers;
    bool m_stopped = false;
    std::shared_ptr<SSLContext> m_sslContext;
    bool m_useSSL;
    bool m_useSession;
    std::string m_certificatePath;
    Owned<PrivateKey*> m_privateKey;
    DownloadManager* m_downloadManager = nullptr;
    std::string m_downloadFolder;
    std::string m_sessionFolder;
    unsigned m_maxConnections;
    std::size_t m_maxBodyBytes;
    std::atomic<std::int32_t> m_useHostWhitelist{ 1 };
    std::atomic<std::int32_t> m_rejectOriginHeader{ 1 };
    std::vector<std::string> m_hostWhitelist;
    std::string m_sessionToken;
};

// Whether the address is in 127.0.0.0/8, is ::1 or is an IPv4-mapped loopback address.
bool IsLoopbackSocketAddress( SocketAddress const& address );

// Writes the token as the whole file at path, mode 0600: through a new file beside it that is
// renamed over the target, so a link planted at either name is never followed.
void WriteSessionTokenFile( std::string const& token, std::string const& path );
