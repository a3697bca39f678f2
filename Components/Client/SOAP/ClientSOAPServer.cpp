// ClientSOAPServer.cpp - the agent's local API endpoint.

#include "Client/SOAP/ClientSOAPServer.h"

#include <netinet/in.h>

#include <boost/filesystem/operations.hpp>

#include "Client/SOAP/ClientDownloadCommands.h"
#include "Client/SOAP/ClientSOAPHandler.h"
#include "Config/Posix/OwnerOnlyFile.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/SSLContext.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/UnixFileSource.h"
#include "Network/ConnectionAcceptingPump.h"
#include "Network/StreamPumpFactory.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/RandomString.h"
#include "Runtime/ThreadModel.h"

namespace fs = boost::filesystem;

ClientSOAPServerSettings::ClientSOAPServerSettings() = default;

ClientSOAPServerSettings::ClientSOAPServerSettings( ClientSOAPServerSettings&& other ) = default;

ClientSOAPServerSettings::~ClientSOAPServerSettings() = default;

bool IsLoopbackSocketAddress( SocketAddress const& address ) {
    if ( &address.Family() == &Posix::IP4AddressFamily() ) {
        return ( ntohl( address.Interpret<sockaddr_in>().sin_addr.s_addr ) >> 24 ) == 127;
    }
    if ( &address.Family() == &Posix::IP6AddressFamily() ) {
        in6_addr const& ip6 = address.Interpret<sockaddr_in6>().sin6_addr;
        return IN6_IS_ADDR_LOOPBACK( &ip6 ) || ( IN6_IS_ADDR_V4MAPPED( &ip6 ) && ip6.s6_addr[12] == 127 );
    }
    return false;
}

void WriteSessionTokenFile( std::string const& token, std::string const& path ) {
    fs::path const target( path );
    Owned<ScopedTempFile*, DisposeByDeleting> temporary(
        new ScopedTempFile( target.parent_path(), ScopedTempFile::CreateNew() ) );
    // A fresh 0600 file: anything already at the new name, a link included, fails the write.
    if ( !Posix::CreateOwnerOnlyFile( temporary->path ) ) {
        throw DetailedException( "Cannot create the session file " + temporary->path );
    }
    RenamingTempFileSink sink( path, std::move( temporary ) );
    sink.Write( AsOctets( token ) );
    sink.End();
}

ClientSOAPServer::ClientSOAPServer( ThreadModel& threadModel,
                                    Clock& clock,
                                    SocketAddress const& listenAddress,
                                    ConnectionAcceptingPump& acceptingPump,
                                    StreamPumpFactory& pumpFactory,
                                    ClientSOAPServerSettings settings )
    : m_threadModel( threadModel ),
      m_clock( clock ),
      m_listenAddress( listenAddress ),
      m_acceptingPump( acceptingPump ),
      m_pumpFactory( pumpFactory ),
      m_handlerMutex( threadModel.NewMutex( true ) ),
      m_pumpMutex( threadModel.NewMutex( true ) ),
      m_inactivityTimeout( 30.0 ),
      m_useSSL( settings.useSSL ),
      m_useSession( settings.useSession ),
      m_certificatePath( settings.certificatePath ),
      m_privateKey( std::move( settings.privateKey ) ),
      m_downloadFolder( settings.downloadFolder ),
      m_sessionFolder( settings.sessionFolder ),
      m_maxConnections( settings.maxConnections ),
      m_maxBodyBytes( settings.maxBodyBytes ) {
    RegisterClientSOAPCommands();
    std::string const port = std::to_string( GetIP6PortAddress( m_listenAddress ).Port() );
    m_hostWhitelist = { "localhost", "localhost:" + port, "127.0.0.1", "127.0.0.1:" + port,
                        "[::1]",     "[::1]:" + port,     "::1" };
    if ( m_useSession ) {
        m_sessionToken = RandomString( 32 );
        WriteSessionTokenFile( m_sessionToken, GetSessionFilePath() );
    }
}

ClientSOAPServer::~ClientSOAPServer() {
    if ( m_observer ) {
        try {
            m_observer( "~ClientSOAPServer" );
        } catch ( ... ) {
        }
    }
    m_downloadManager = nullptr;
    for ( ClientSOAPHandler* handler : m_handlers ) {
        delete handler;
    }
    boost::system::error_code ignored;
    fs::remove( GetSessionFilePath(), ignored );
}

std::string ClientSOAPServer::GetSessionFilePath() const {
    return m_sessionFolder + "/" + SESSION_FILE_NAME;
}

void ClientSOAPServer::Start( DownloadManager& downloadManager ) {
    m_downloadManager = &downloadManager;
    Start();
}

void ClientSOAPServer::Observe( char const* operation ) {
    if ( m_observer ) {
        m_observer( std::string( "ClientSOAPServer::" ) + operation );
    }
}

void ClientSOAPServer::SetUseHostWhitelist( bool use ) {
    Observe( "SetUseHostWhitelist" );
    m_useHostWhitelist.store( use ? 1 : 0 );
}

void ClientSOAPServer::SetRejectOriginHeader( bool reject ) {
    Observe( "SetRejectOriginHeader" );
    m_rejectOriginHeader.store( reject ? 1 : 0 );
}

void ClientSOAPServer::ApplyRequestChecks( bool useHostWhitelist, bool rejectOriginHeader ) {
    m_useHostWhitelist.store( useHostWhitelist ? 1 : 0 );
    m_rejectOriginHeader.store( rejectOriginHeader ? 1 : 0 );
}

void ClientSOAPServer::Start() {
    Observe( "Start" );
    // Beyond this machine, only an encrypted endpoint that asks for the token may listen.
    if ( !IsLoopbackSocketAddress( m_listenAddress ) && !( m_useSSL && m_useSession ) ) {
        KORVEL_LOG( 0, "ClientSOAP: refusing to listen on "
                           << m_listenAddress.ToString()
                           << ", which is not a loopback address; that needs both SOAPUseSSLFlag "
                              "and SOAPUseSessionFlag set."
                           << std::endl );
        throw DetailedException(
            "ClientSOAPServer: a ClientSOAPName other than loopback needs TLS and sessions" );
    }
    {
        MutexLock const lock = LockMutex( *m_handlerMutex );
        m_stopped = false;
    }
    if ( m_useSSL && !m_sslContext ) {
        SSLContextConfiguration configuration;
        try {
            UnixFileSource source( m_certificatePath );
            Owned<CertificateCollection*, DisposeByDeleting> certificates(
                KorvelCryptosystem()->NewCertificateCollection( source ) );
            if ( m_privateKey.Get() == nullptr ) {
                throw DetailedException( "no private key was loaded" );
            }
            configuration.SetIdentity( *m_privateKey, *certificates );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to load SOAP SSL certificate from file: "
                               << m_certificatePath << " - " << WhatOfCaughtException()
                               << std::endl );
        }
        try {
            m_sslContext.reset( KorvelCryptosystem()->NewSSLContext( configuration, false ) );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to load SOAP SSL context: " << WhatOfCaughtException()
                                                               << std::endl );
            throw;
        }
        KORVEL_ASSERT( m_sslContext.get() != NULL );
    }
    try {
        m_acceptingPump.Start(
            m_listenAddress,
            [this]( SocketAddress const& peer, OwnedStreamSocket socket ) {
                return Accept( peer, std::move( socket ) );
            },
            1024 );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to bind ClientSOAP listening socket, "
                           << WhatOfCaughtException()
                           << " -- possibly the ClientSOAP ServerName setting is incorrect."
                           << std::endl );
        throw;
    }
}

void ClientSOAPServer::Stop() {
    Observe( "Stop" );
    {
        MutexLock const lock = LockMutex( *m_handlerMutex );
        m_stopped = true;
    }
    m_acceptingPump.Stop();
    {
        MutexLock const lock = LockMutex( *m_pumpMutex );
        m_pumpFactory.Stop();
    }
    if ( m_sslContext ) {
        m_sslContext->Reset();
    }
}

void ClientSOAPServer::Restart() {
    Stop();
    Start();
}

void ClientSOAPServer::Reset() {
    KORVEL_LOG( 0, "ClientSOAP:Try resetting factory" << std::endl );
    try {
        MutexLock const lock = LockMutex( *m_pumpMutex );
        m_pumpFactory.Reset();
        KORVEL_LOG( 0, "ClientSOAP:Reset factory" << std::endl );
    } catch ( ... ) {
        KORVEL_LOG( 0, "ClientSOAP: Failed to reset factory " << WhatOfCaughtException()
                                                               << std::endl );
    }
    MutexLock const lock = LockMutex( *m_handlerMutex );
    for ( ClientSOAPHandler* handler : m_handlers ) {
        handler->IncrementPendingCount();
        if ( handler->GetPendingCount() == 1 ) {
            delete handler;
        } else {
            handler->SetDeleteSelfFlag( true );
            handler->DecrementPendingCount();
        }
    }
    m_handlers.clear();
}

bool ClientSOAPServer::Accept( SocketAddress const& peer, OwnedStreamSocket socket ) {
    ClientSOAPHandler* handler;
    {
        MutexLock const lock = LockMutex( *m_handlerMutex );
        if ( m_stopped ) {
            return false;
        }
        handler = GetHandler();
    }
    if ( handler == nullptr ) {
        // Each connection holds a pump thread: beyond the bound they are closed at once.
        KORVEL_LOG( 10, "ClientSOAP connection limit of " << m_maxConnections
                                                         << " reached; closing connection from "
                                                         << peer.ToString() << std::endl );
        return false;
    }
    try {
        std::shared_ptr<StreamPump::Stream> stream =
            handler->NewConnectionStream( m_clock, m_sslContext );
        MutexLock const lock = LockMutex( *m_pumpMutex );
        StreamPump* const pump = m_pumpFactory.GetStreamPump();
        pump->Start( std::move( socket ), peer, m_inactivityTimeout, std::move( stream ) );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to accept ClientSOAP connection:" << WhatOfCaughtException()
                                                                 << std::endl );
    }
    return false;
}

ClientSOAPHandler* ClientSOAPServer::GetHandler() {
    MutexLock const lock = LockMutex( *m_handlerMutex );
    for ( ClientSOAPHandler* handler : m_handlers ) {
        KORVEL_LOG( 40, "Check if ClientSOAP handler is ready." << std::endl );
        if ( handler->TakeIfReady() ) {
            return handler;
        }
    }
    if ( m_handlers.size() >= m_maxConnections ) {
        return nullptr;
    }
    KORVEL_LOG( 40, "No ClientSOAP handler is ready, create new one. size=" << m_handlers.size()
                                                                              << std::endl );
    m_handlers.push_back( new ClientSOAPHandler( m_threadModel, *this ) );
    return m_handlers.back();
}

std::size_t ClientSOAPServer::GetHandlerCountForTesting() {
    MutexLock const lock = LockMutex( *m_handlerMutex );
    return m_handlers.size();
}

bool ClientSOAPServer::IsWhitelistedHostHeader( std::string const& host ) const {
    if ( !GetUseHostWhitelist() ) {
        return true;
    }
    for ( std::string const& entry : m_hostWhitelist ) {
        if ( entry == host ) {
            return true;
        }
    }
    return false;
}

bool ClientSOAPServer::GetErrorFlag() const {
    return m_acceptingPump.GetErrorFlag();
}

void ClientSOAPServer::ClearErrorFlag() {
    m_acceptingPump.ClearErrorFlag();
}
