// TLSTestSupport.h - keys, certificates and configurations for TLS tests and benchmarks, pumping
// of two memory-buffer connections, and openssl s_server / s_client as outside peers.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLConnection.h"
#include "Cryptosystem/SSLConnection.h"
#include "Cryptosystem/SSLContext.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "TestSupport/PipedChild.h"
#include "TestSupport/TestCertificates.h"

namespace TLSTest {

// The shared test folder, with an RSA-2048 self-signed server certificate and a self-signed
// authority without key-usage limits ("plain", on other's key) added to the EC material of
// TestCertificates (root, intermediate, leaf for leaf.example, other).
inline TestCertificates const& Files() {
    static bool const made = [] {
        TestCertificates const& files = TestCertificates::Get();
        files.Run(
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj /CN=rsa.example "
            "-days 365 -sha256 -addext basicConstraints=critical,CA:FALSE -out rsa.pem" );
        files.Run(
            "openssl req -new -x509 -key other.key -subj '/CN=Plain Authority' -days 365 "
            "-sha256 -addext basicConstraints=critical,CA:TRUE -out plain.pem" );
        return true;
    }();
    (void)made;
    return TestCertificates::Get();
}

// Takes every chain.
class AcceptAll : public CertificateChainValidator {
public:
    bool IsValid( bool, CertificateChainValidationContext const& ) const override { return true; }
};

// The process-wide cryptosystem the configurations reach.
using CryptoTest::InstallCryptosystem;

inline OwnedPrivateKey LoadKey( std::string const& name ) {
    TextSource source( Files().Read( name ) );
    return OwnedPrivateKey(
        new OpenSSLPrivateKey( static_cast<OctetSource&>( source ), EmptyOctetRange() ) );
}

inline Owned<OpenSSLCertificate*> LoadCertificate( std::string const& name ) {
    TextSource source( Files().Read( name ) );
    return Owned<OpenSSLCertificate*>(
        new OpenSSLCertificate( static_cast<OctetSource&>( source ) ) );
}

// The certificates of the files, in the order given.
inline Owned<OpenSSLCertificateCollection*> LoadCollection(
    std::vector<std::string> const& names ) {
    std::string text;
    for ( auto const& name : names ) {
        text += Files().Read( name );
    }
    TextSource source( text );
    return Owned<OpenSSLCertificateCollection*>(
        new OpenSSLCertificateCollection( static_cast<OctetSource&>( source ) ) );
}

// A server for leaf.example presenting its intermediate, or the RSA server.
inline SSLContextConfiguration ServerConfiguration( bool rsa = false ) {
    SSLContextConfiguration configuration;
    if ( rsa ) {
        configuration.SetIdentity( *LoadKey( "rsa.key" ), *LoadCollection( { "rsa.pem" } ) );
    } else {
        configuration.SetIdentity( *LoadKey( "leaf.key" ),
                                   *LoadCollection( { "leaf.pem", "intermediate.pem" } ) );
    }
    return configuration;
}

// A client that trusts the test root (and the RSA server).
inline SSLContextConfiguration ClientConfiguration() {
    SSLContextConfiguration configuration;
    configuration.AddTrustedCertificate( *LoadCertificate( "root.pem" ) );
    configuration.AddTrustedCertificate( *LoadCertificate( "rsa.pem" ) );
    return configuration;
}

inline std::unique_ptr<SSLContext> NewContext( SSLContextConfiguration const& configuration,
                                               bool isClient ) {
    return std::unique_ptr<SSLContext>(
        KorvelCryptosystem()->NewSSLContext( configuration, isClient ) );
}

inline std::unique_ptr<SSLConnection> NewConnection( SSLContext const& context ) {
    return std::unique_ptr<SSLConnection>( context.NewSSLConnection() );
}

inline SSL* RawSSL( SSLConnection const& connection ) {
    return dynamic_cast<OpenSSLSSLConnection const&>( connection ).GetSSL();
}

inline std::vector<std::uint8_t> Bytes( std::string const& text ) {
    return std::vector<std::uint8_t>( text.begin(), text.end() );
}

// A working buffer per thread, so that pumping costs no allocation (the benchmarks use it too).
inline std::vector<std::uint8_t>& ScratchBuffer() {
    thread_local std::vector<std::uint8_t> buffer( 64 * 1024 );
    return buffer;
}

// Everything the connection has to send.
inline std::vector<std::uint8_t> TakeOutgoing( SSLConnection& connection ) {
    std::vector<std::uint8_t> out;
    while ( connection.HasOutgoingEncodedData() ) {
        SplitRange<std::uint8_t*> range( AllAsArray( ScratchBuffer() ) );
        connection.ReadOutgoingEncodedData( range );
        out.insert( out.end(), range.Fore().begin(), range.Fore().end() );
    }
    return out;
}

// Moves what `from` has to send into `to`; the number of bytes moved.
inline std::size_t Move( SSLConnection& from, SSLConnection& to ) {
    std::size_t moved = 0;
    while ( from.HasOutgoingEncodedData() ) {
        SplitRange<std::uint8_t*> range( AllAsArray( ScratchBuffer() ) );
        from.ReadOutgoingEncodedData( range );
        to.SubmitIncomingEncodedData( range.Fore() );
        moved += range.Fore().size();
    }
    return moved;
}

// Reads clear data until the connection has none; the last result.
inline SSLResult ReadClear( SSLConnection& connection, std::string& text ) {
    for ( ;; ) {
        SplitRange<std::uint8_t*> range( AllAsArray( ScratchBuffer() ) );
        SSLResult const result = connection.ReadIncomingClearData( range );
        if ( result != SSLResult::Success ) {
            return result;
        }
        text.append( range.Fore().begin(), range.Fore().end() );
    }
}

// Drives both sides until the client is connected and no byte moves; false when that does not
// happen within a handful of rounds. Clear data the server reads on the way is appended to
// serverReceived when given.
inline bool Handshake( SSLConnection& client,
                       SSLConnection& server,
                       std::string* serverReceived = nullptr ) {
    std::string ignored;
    std::string& received = serverReceived != nullptr ? *serverReceived : ignored;
    bool connected = client.Connect();
    for ( int round = 0; round < 8; ++round ) {
        std::size_t moved = Move( client, server );
        ReadClear( server, received );
        moved += Move( server, client );
        if ( !connected ) {
            connected = client.Connect();
        }
        if ( connected && moved == 0 ) {
            return true;
        }
    }
    return false;
}

// Both close notifies, client first. A connection dropped without them leaves its session
// unresumable (the library cannot tell it from a truncation).
inline bool Close( SSLConnection& client, SSLConnection& server ) {
    if ( client.Shutdown() == SSLResult::Success ) {
        return false;
    }
    Move( client, server );
    std::string ignored;
    if ( ReadClear( server, ignored ) != SSLResult::Closed ||
         server.Shutdown() != SSLResult::Success ) {
        return false;
    }
    Move( server, client );
    return client.Shutdown() == SSLResult::Success;
}

// A pair of connections of two contexts.
struct Pair {
    Pair( SSLContext const& clientContext, SSLContext const& serverContext )
        : client( NewConnection( clientContext ) ), server( NewConnection( serverContext ) ) {}

    std::unique_ptr<SSLConnection> client;
    std::unique_ptr<SSLConnection> server;
};

// A child process of the openssl command, run in the test folder; terminated when the object
// goes.
class OpenSSLProcess : public PipedChild {
public:
    explicit OpenSSLProcess( std::vector<std::string> const& arguments )
        : PipedChild( "openssl", arguments, { Files().Folder(), SIGTERM } ) {}
};

// Moves bytes between a TCP socket and one connection, waiting at most a fixed time for each
// read so a silent peer fails the test instead of hanging it.
class SocketDriver {
public:
    SocketDriver( int socket, SSLConnection& connection )
        : m_socket( socket ), m_connection( connection ) {}

    ~SocketDriver() { close( m_socket ); }

    SocketDriver( SocketDriver const& ) = delete;
    SocketDriver& operator=( SocketDriver const& ) = delete;

    void Flush() {
        std::vector<std::uint8_t> const bytes = TakeOutgoing( m_connection );
        std::size_t sent = 0;
        while ( sent < bytes.size() ) {
            ssize_t const n =
                ::send( m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL );
            if ( n <= 0 ) {
                throw std::runtime_error( "send failed" );
            }
            sent += static_cast<std::size_t>( n );
        }
    }

    // Feeds what arrives; false when the peer closed the socket.
    bool Receive( int timeoutMilliseconds = 20000 ) {
        pollfd descriptor{ m_socket, POLLIN, 0 };
        if ( poll( &descriptor, 1, timeoutMilliseconds ) <= 0 ) {
            throw std::runtime_error( "the peer sent nothing in time" );
        }
        std::uint8_t buffer[16 * 1024];
        ssize_t const got = ::recv( m_socket, buffer, sizeof buffer, 0 );
        if ( got <= 0 ) {
            return false;
        }
        m_connection.SubmitIncomingEncodedData(
            Range<std::uint8_t const*>( buffer, buffer + got ) );
        return true;
    }

    // The connecting side's handshake.
    void Connect() {
        bool connected = m_connection.Connect();
        Flush();
        while ( !connected ) {
            if ( !Receive() ) {
                throw std::runtime_error( "the peer closed during the handshake" );
            }
            connected = m_connection.Connect();
            Flush();
        }
    }

    // Reads clear data until it holds the fragment or the peer closes; all of it.
    std::string ReadUntil( std::string const& fragment ) {
        std::string text;
        for ( ;; ) {
            SSLResult const result = ReadClear( m_connection, text );
            Flush();
            if ( text.find( fragment ) != std::string::npos || result == SSLResult::Closed ) {
                return text;
            }
            if ( !Receive() ) {
                return text;
            }
        }
    }

    void Send( std::string const& text ) {
        std::vector<std::uint8_t> const bytes = Bytes( text );
        m_connection.SubmitOutgoingClearData( AllAsArray( bytes ) );
        Flush();
    }

private:
    int m_socket;
    SSLConnection& m_connection;
};

inline int ConnectTo( int port ) {
    int const fd = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons( static_cast<std::uint16_t>( port ) );
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    if ( fd < 0 || connect( fd, reinterpret_cast<sockaddr*>( &address ), sizeof address ) != 0 ) {
        throw std::runtime_error( "connect failed" );
    }
    return fd;
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
class Listener {
public:
    Listener() : m_fd( socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 ) ) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        socklen_t length = sizeof address;
        if ( m_fd < 0 ||
             bind( m_fd, reinterpret_cast<sockaddr*>( &address ), sizeof address ) != 0 ||
             listen( m_fd, 1 ) != 0 ||
             getsockname( m_fd, reinterpret_cast<sockaddr*>( &address ), &length ) != 0 ) {
            throw std::runtime_error( "listen failed" );
        }
        m_port = ntohs( address.sin_port );
    }

    ~Listener() { close( m_fd ); }

    int Port() const { return m_port; }

    int Accept( int timeoutMilliseconds = 20000 ) {
        pollfd descriptor{ m_fd, POLLIN, 0 };
        if ( poll( &descriptor, 1, timeoutMilliseconds ) <= 0 ) {
            throw std::runtime_error( "nobody connected in time" );
        }
        return accept4( m_fd, nullptr, nullptr, SOCK_CLOEXEC );
    }

private:
    int m_fd;
    int m_port = 0;
};

}  // namespace TLSTest
