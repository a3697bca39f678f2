// SOAPServerTLSTest.cpp - the API server over HTTPS on loopback with a test certificate chain:
// curl, python3 and openssl s_client as peers, client certificates from a test authority, the
// addresses that never have to present one, and the failures of start-up.

#include "SOAP/Server/SOAPServer.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/StringSink.h"
#include "Foundation/UnixFileSource.h"
#include "Network/ClientAddress.h"
#include "Runtime/Cryptosystem.h"
#include "SOAP/Tests/APIServerFixture.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/TestCertificates.h"

namespace {

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs a shell command; its exit status and everything it printed.
Outcome Shell( std::string const& command ) {
    Outcome outcome;
    FILE* pipe = popen( ( command + " 2>&1" ).c_str(), "r" );
    if ( pipe == nullptr ) {
        return outcome;
    }
    char buffer[4096];
    while ( std::size_t const got = fread( buffer, 1, sizeof buffer, pipe ) ) {
        outcome.output.append( buffer, got );
    }
    int const status = pclose( pipe );
    outcome.status = WIFEXITED( status ) ? WEXITSTATUS( status ) : -1;
    return outcome;
}

// RSA-2048 material made once per process in a private folder: the API's authority and two
// server certificates on one key (api-old and api-new, for 127.0.0.1 to 127.0.0.3), and a client
// authority with its client certificate, beside a self-signed client certificate ("rogue").
TestCertificates const& Material() {
    static bool const made = [] {
        TestCertificates const& files = TestCertificates::Get();
        files.Write( "server.ext",
                     "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                     "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,DNS:localhost\n" );
        files.Write( "client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n" );
        std::string const authority =
            " -days 2 -sha256 -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign";
        for ( std::string const& command : {
                  "umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key "
                  "-subj '/CN=API Test Authority' -out ca.pem" +
                      authority,
                  "umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -keyout clientca.key "
                  "-subj '/CN=Client Test Authority' -out clientca.pem" +
                      authority,
                  std::string( "umask 077 && openssl req -newkey rsa:2048 -nodes -keyout "
                               "server.key -subj /CN=api-old -out old.csr" ),
                  std::string( "openssl req -new -key server.key -subj /CN=api-new -out new.csr" ),
                  std::string( "openssl x509 -req -in old.csr -CA ca.pem -CAkey ca.key "
                               "-CAcreateserial -days 2 -sha256 -extfile server.ext -out old.pem" ),
                  std::string( "openssl x509 -req -in new.csr -CA ca.pem -CAkey ca.key "
                               "-CAcreateserial -days 2 -sha256 -extfile server.ext -out new.pem" ),
                  std::string( "umask 077 && openssl req -newkey rsa:2048 -nodes -keyout "
                               "client.key -subj /CN=operator -out client.csr" ),
                  std::string( "openssl x509 -req -in client.csr -CA clientca.pem -CAkey "
                               "clientca.key -CAcreateserial -days 2 -sha256 -extfile client.ext "
                               "-out client.pem" ),
                  std::string( "umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -keyout "
                               "rogue.key -subj /CN=operator -days 2 -out rogue.pem" ),
              } ) {
            files.Run( command );
        }
        return true;
    }();
    (void)made;
    return TestCertificates::Get();
}

class SOAPServerTLSTest : public APIServerTest {
protected:
    SOAPServerTLSTest() : m_files( Material() ) {
        // The chain file the server presents: the server certificate and its authority.
        m_files.Write( "chain.pem", m_files.Read( "old.pem" ) + m_files.Read( "ca.pem" ) );
        UnixFileSource source( m_files.Path( "server.key" ) );
        m_key.Reset( KorvelCryptosystem()->NewPrivateKey( source, Range<std::uint8_t const*>() ) );
    }

    SOAPServerTLSSettings TLS( std::string const& chain = "chain.pem" ) {
        SOAPServerTLSSettings tls;
        tls.privateKey = m_key.Get();
        tls.certificatePath = m_files.Path( chain );
        return tls;
    }

    // Client certificates from the client authority; forced or optional.
    void RequireClientCertificates( bool force ) {
        m_apiConfig.clientCertificateAuth.Set( m_files.Path( "clientca.pem" ) );
        m_apiConfig.forceSOAPSSLClientCert.Set( force );
    }

    void StartTLS( SocketAddress listen = Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ) ) {
        Make( true, TLS(), listen );
        m_server->Start();
    }

    // Whether s_client completes a handshake to the server from the source address, with the
    // named client certificate ("" for none), and the subject the server presented.
    Outcome Handshake( std::string const& from,
                       std::string const& certificate,
                       std::string const& to = "127.0.0.1" ) {
        std::string command = "openssl s_client -brief -connect " + to + ":" +
                              std::to_string( Port() ) + " -bind " + from + ":0 -CAfile ca.pem";
        if ( !certificate.empty() ) {
            command += " -cert " + certificate + ".pem -key " + certificate + ".key";
        }
        // Waits a moment after the handshake, so that a refusal of the client's certificate
        // (sent after the client's last handshake message) arrives before the input ends.
        return Shell( "cd '" + m_files.Folder() + "' && (sleep 1; echo) | " + command );
    }

    bool Completes( std::string const& from,
                    std::string const& certificate,
                    std::string const& to = "127.0.0.1" ) {
        Outcome const outcome = Handshake( from, certificate, to );
        return outcome.status == 0 &&
               outcome.output.find( "CONNECTION ESTABLISHED" ) != std::string::npos;
    }

    bool Requires( unsigned char last, unsigned short port = 40000 ) {
        SocketAddress const address = Posix::MakeIP4SocketAddress( 127, 0, 0, last, port );
        return m_server->EndpointRequiresClientAuth( ClientAddress( address, address ) );
    }

    std::string Hash() const {
        return std::to_string( HashedString::HashWithCaseFlag( "abc", false ) );
    }

    static std::string PEM( CertificateCollection const& certificates ) {
        StringSink sink;
        certificates.WritePEM( sink );
        return sink.TakeString();
    }

    TestCertificates const& m_files;
    OwnedPrivateKey m_key;
};

TEST_F( SOAPServerTLSTest, WithTLSOffTheAPIIsPlainAndHasNoCertificates ) {
    CapturedLog log;
    Make( false, TLS() );
    m_server->Start();
    EXPECT_TRUE( log.Contains( "TLS is off" ) );
    EXPECT_THROW( m_server->GetServerCertCollection(), ServerCertificateNotInitialized );
    RequireClientCertificates( true );
    EXPECT_FALSE( Requires( 2 ) );
    Outcome const plain = Shell( "curl -s --max-time 20 http://127.0.0.1:" +
                                 std::to_string( Port() ) + "/hash/abc" );
    EXPECT_EQ( plain.output, Hash() );
}

TEST_F( SOAPServerTLSTest, CurlAndPythonSpeakHTTPSWithTheTestChain ) {
    StartTLS();
    std::string const port = std::to_string( Port() );
    Outcome const curl = Shell( "curl -s --max-time 20 --cacert '" + m_files.Path( "ca.pem" ) +
                                "' https://127.0.0.1:" + port + "/hash/abc" );
    EXPECT_EQ( curl.output, Hash() );
    EXPECT_NE( Shell( "curl -s --max-time 20 http://127.0.0.1:" + port + "/hash/abc" ).output,
               Hash() );

    Outcome const python = Shell(
        "python3 -c \"import socket, ssl, sys\n"
        "context = ssl.create_default_context(cafile=sys.argv[1])\n"
        "with context.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[2]))),\n"
        "                         server_hostname='127.0.0.1') as s:\n"
        "    s.sendall(b'GET /hash/abc HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
        "    answer = b''\n"
        "    while not answer.endswith(sys.argv[3].encode()):\n"
        "        answer += s.recv(65536)\n"
        "    print(s.version(), answer.split(b' ')[1].decode())\n"
        "\" '" +
        m_files.Path( "ca.pem" ) + "' " + port + " " + Hash() );
    EXPECT_EQ( python.output, "TLSv1.2 200\n" );

    // Without a client-certificate authority nobody is asked for a certificate.
    m_appConfig.SetString( "CACTrustedAddresses", "127.0.0.9" );
    EXPECT_FALSE( Requires( 2 ) );
    EXPECT_TRUE( Completes( "127.0.0.2", "" ) );
    ASSERT_EQ( m_server->GetServerCertCollection()->GetCertificateCount(), 2u );
}

TEST_F( SOAPServerTLSTest, ForcedClientCertificatesExceptFromExemptAddresses ) {
    RequireClientCertificates( true );
    m_appConfig.SetString( "CACTrustedAddresses", "127.0.0.3" );
    StartTLS();
    struct {
        char const* from;
        char const* certificate;
        bool completes;
    } const cases[] = {
        { "127.0.0.2", "", false },
        { "127.0.0.2", "client", true },
        // Signed by nobody the server trusts.
        { "127.0.0.2", "rogue", false },
        // The loopback address and the trusted name are never asked.
        { "127.0.0.1", "", true },
        { "127.0.0.3", "", true },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.from ) + " " + c.certificate );
        Outcome const outcome = Handshake( c.from, c.certificate );
        EXPECT_EQ( outcome.status == 0 &&
                       outcome.output.find( "CONNECTION ESTABLISHED" ) != std::string::npos,
                   c.completes )
            << outcome.output;
    }

    // A certificate-holding request reaches the authenticator, which accepts none yet.
    std::string const port = std::to_string( Port() );
    Outcome const curl = Shell( "cd '" + m_files.Folder() +
                                "' && curl -s --max-time 20 --interface 127.0.0.2 --cacert ca.pem "
                                "--cert client.pem --key client.key https://127.0.0.1:" +
                                port + "/hash/abc" );
    EXPECT_EQ( curl.output, "Client certificate cannot be verified." );
    Outcome const exempt = Shell( "cd '" + m_files.Folder() +
                                  "' && curl -s --max-time 20 --interface 127.0.0.3 --cacert "
                                  "ca.pem https://127.0.0.1:" +
                                  port + "/hash/abc" );
    EXPECT_EQ( exempt.output, Hash() );
}

TEST_F( SOAPServerTLSTest, OptionalClientCertificatesAreVerifiedWhenSent ) {
    RequireClientCertificates( false );
    StartTLS();
    EXPECT_TRUE( Completes( "127.0.0.2", "" ) );
    EXPECT_TRUE( Completes( "127.0.0.2", "client" ) );
    EXPECT_FALSE( Completes( "127.0.0.2", "rogue" ) );
}

TEST_F( SOAPServerTLSTest, TheExemptionsAreBuiltOnceAndIgnorePorts ) {
    RequireClientCertificates( true );
    // The server listens on 127.0.0.2; a module server lives on 127.0.0.4.
    StartTLS( Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 0 ) );
    int asked = 0;
    m_server->SetModuleServerAddressSourceForTesting( [&asked] {
        ++asked;
        return std::vector<SocketAddress>{ Posix::MakeIP4SocketAddress( 127, 0, 0, 4, 17486 ) };
    } );
    CapturedLog log;
    m_appConfig.SetString( "CACTrustedAddresses", "127.0.0.5,no-such-host.invalid" );
    struct {
        unsigned char last;
        unsigned short port;
        bool asked;
    } const cases[] = {
        { 1, 1, false },
        { 2, 9, false },
        { 4, 443, false },
        // One name that does not resolve keeps out every trusted name.
        { 5, 0, true },
        { 6, 0, true },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( static_cast<int>( c.last ) );
        EXPECT_EQ( Requires( c.last, c.port ), c.asked );
    }
    EXPECT_TRUE( log.Contains( "Failed to load CAC trusted server addresses. " ) );
    // An IPv4-mapped IPv6 address is the IPv4 address.
    SocketAddress const mapped =
        Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0004, 5 );
    EXPECT_FALSE( m_server->EndpointRequiresClientAuth( ClientAddress( mapped, mapped ) ) );

    // Later changes take effect in a new server object only.
    m_appConfig.SetString( "CACTrustedAddresses", "127.0.0.6" );
    EXPECT_TRUE( Requires( 6 ) );
    EXPECT_EQ( asked, 1 );
    EXPECT_TRUE( Completes( "127.0.0.2", "", "127.0.0.2" ) );
    EXPECT_FALSE( Completes( "127.0.0.3", "", "127.0.0.2" ) );
}

TEST_F( SOAPServerTLSTest, AFailingModuleServerListLeavesTheOtherExemptions ) {
    RequireClientCertificates( true );
    m_appConfig.SetString( "CACTrustedAddresses", "127.0.0.5" );
    StartTLS();
    m_server->SetModuleServerAddressSourceForTesting(
        []() -> std::vector<SocketAddress> { throw DetailedException( "no module servers" ); } );
    CapturedLog log;
    EXPECT_FALSE( Requires( 1 ) );
    EXPECT_FALSE( Requires( 5 ) );
    EXPECT_TRUE( Requires( 4 ) );
    EXPECT_TRUE( log.Contains( "Failed to load plugin server addresses. no module servers" ) );
}

TEST_F( SOAPServerTLSTest, StartFailsWithTheTextsOfWhatIsMissing ) {
    std::string const missing = m_files.Path( "missing.pem" );
    SOAPServerTLSSettings noKey = TLS();
    noKey.privateKey = nullptr;
    struct {
        char const* name;
        SOAPServerTLSSettings tls;
        std::string authorities;
        std::string text;
    } const cases[] = {
        { "certificate file", TLS( "missing.pem" ), "",
          "Failed to load SOAP SSL certificate: " + missing },
        { "authority file", TLS(), missing, "Failed to load SOAP SSL context: " },
        { "key", noKey, "", "Failed to load SOAP SSL context: no private key" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        m_apiConfig.clientCertificateAuth.Set( c.authorities );
        CapturedLog log;
        Make( true, c.tls );
        EXPECT_ANY_THROW( m_server->Start() );
        EXPECT_FALSE( m_server->IsRunning() );
        EXPECT_TRUE( log.Contains( c.text ) ) << log.AllText();
        m_server.reset();
    }
}

TEST_F( SOAPServerTLSTest, ARestartReloadsTheChainButKeepsTheContexts ) {
    StartTLS();
    std::shared_ptr<CertificateCollection> const before = m_server->GetServerCertCollection();
    EXPECT_EQ( PEM( *before ), m_files.Read( "chain.pem" ) );
    m_files.Write( "chain.pem", m_files.Read( "new.pem" ) + m_files.Read( "ca.pem" ) );
    m_server->Restart();
    std::shared_ptr<CertificateCollection> const after = m_server->GetServerCertCollection();
    EXPECT_EQ( PEM( *after ), m_files.Read( "chain.pem" ) );
    // The collection handed out before the restart is still whole.
    EXPECT_EQ( PEM( *before ), m_files.Read( "old.pem" ) + m_files.Read( "ca.pem" ) );
    Outcome const outcome = Handshake( "127.0.0.1", "" );
    EXPECT_NE( outcome.output.find( "CN = api-old" ), std::string::npos ) << outcome.output;
}

}  // namespace
