// ClientSOAPHandler.h - one connection of the local API endpoint: collects one HTTP request,
// checks it, answers it and ends the connection.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/StreamPump.h"
#include "Runtime/Mutex.h"

class Clock;
class ClientSOAPServer;
class MessageEndpoint;
class SSLContext;
class StopInterface;
class ThreadModel;

// Serves the connections a server hands it, one at a time. The bytes of one request arrive on
// the connection's pump thread (clear bytes: over TLS the connection's pipe decrypts them); the
// request line, header block and declared length are worked out once. Every refusal is the
// same 42 bytes; an accepted request gets ProcessClientSOAPRequest's answer. Either way the
// connection then ends and the handler is ready again. The ready flag is shared with the server's
// accepting thread under the handler's mutex.
class ClientSOAPHandler {
public:
    static constexpr char const REFUSAL[] = "HTTP/1.0 400 Bad Request\n\nInvalid Request\n";
    static constexpr std::size_t FIRST_LINE_LIMIT = 10240;
    static constexpr std::size_t HEADER_LIMIT = 20480;

    ClientSOAPHandler( ThreadModel& threadModel, ClientSOAPServer& server );
    ~ClientSOAPHandler();
    ClientSOAPHandler( ClientSOAPHandler const& ) = delete;
    ClientSOAPHandler& operator=( ClientSOAPHandler const& ) = delete;

    // The stream function: true when the connection is finished (answered, refused or ended by
    // the peer); an empty range announces the end of the connection.
    bool HandleRequest( Range<std::uint8_t const*> data,
                        MessageEndpoint& endpoint,
                        StopInterface* stop );
    bool DoHandleRequest2( std::string const& piece, MessageEndpoint& endpoint, StopInterface* stop );
    bool IsRequestComplete();
    bool IsFirstLineValid();
    static std::optional<std::string> GetHostHeader( std::string const& header );
    static bool HasOriginHeader( std::string const& header );
    bool HasWhitelistedHostHeader();
    void DoSend( MessageEndpoint& endpoint, std::string const& bytes );
    void DoShutdown( MessageEndpoint& endpoint );

    // Clears the ready flag when it is set; whether it was.
    bool TakeIfReady();
    bool IsReady();

    void IncrementPendingCount() { m_pendingCount.fetch_add( 1 ); }

    int DecrementPendingCount() { return m_pendingCount.fetch_sub( 1 ) - 1; }

    int GetPendingCount() const { return m_pendingCount.load(); }

    void SetDeleteSelfFlag( bool flag ) { m_deleteSelf.exchange( flag ? 1 : 0 ); }

    bool GetDeleteSelfFlag() const { return m_deleteSelf.load() != 0; }

    // The stream a pump drives for one connection of this handler; over TLS the connection's
    // pipe stands in front of it.
    std::shared_ptr<StreamPump::Stream> NewConnectionStream( Clock& clock,
                                                             std::shared_ptr<SSLContext> context );

private:
    void Refuse( char const* reason, MessageEndpoint& endpoint );
    void Finish( MessageEndpoint* endpoint );

    std::string m_request;
    std::string m_header;
    std::string m_firstLine;
    std::uint64_t m_expectedLength = 0;
    bool m_bodyTooLarge = false;
    bool m_ready = false;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    ThreadModel& m_threadModel;
    ClientSOAPServer* m_server;
    std::atomic<std::int32_t> m_deleteSelf{ 0 };
    std::atomic<std::int32_t> m_pendingCount{ 0 };
};
