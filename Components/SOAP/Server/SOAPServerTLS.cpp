// SOAPServerTLS.cpp - the API server's TLS contexts and the rule that picks which connections
// must present a client certificate.

#include <netinet/in.h>

#include <utility>

#include "Config/AppConfig.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/SSLContext.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/UnixFileSource.h"
#include "Network/ClientAddress.h"
#include "Network/HostAndPort.h"
#include "Network/Network.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/StopEvent.h"
#include "SOAP/Server/SOAPServer.h"
#include "Topology/NetworkConfig.h"

namespace {

std::shared_ptr<CertificateCollection> ReadCertificates( std::string const& path ) {
    UnixFileSource source( path );
    return std::shared_ptr<CertificateCollection>(
        KorvelCryptosystem()->NewCertificateCollection( source ) );
}

// IP addresses compare by their IPv6 forms (IPv4 ones mapped), ports ignored; other families
// as whole socket addresses.
bool SameEndpoint( SocketAddress const& a, SocketAddress const& b ) {
    try {
        return GetIP6PortAddress( a ).Address() == GetIP6PortAddress( b ).Address();
    } catch ( NoIP6Address const& ) {
        return &a.Family() == &b.Family() && a == b;
    }
}

}  // namespace

void SOAPServer::InitializeSSL() {
    if ( !m_useSSL ) {
        KORVEL_LOG( 10, "SOAPServer: TLS is off (SOAPUseSSLFlag); passwords and sessions of the "
                        "API travel in clear." );
        return;
    }
    try {
        std::atomic_store( &m_serverCertificates, ReadCertificates( m_certificatePath ) );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to load SOAP SSL certificate: " << m_certificatePath );
        throw;
    }
    try {
        bool const useSchannel = m_appConfig.GetBoolOr( "UseSchannel", false );
        if ( m_privateKey.Get() == nullptr ) {
            throw DetailedException( "no private key for the SOAP server" );
        }
        SSLContextConfiguration configuration;
        configuration.SetIdentity( *m_privateKey, *m_serverCertificates )
            .SetHonorCipherOrderFlag( m_honorCipherOrder )
            .SetCipherSuite( m_cipherSuite )
            .SetUseSchannel( useSchannel );
        if ( !m_sslContext ) {
            m_sslContext.reset( KorvelCryptosystem()->NewSSLContext( configuration, false ) );
            KORVEL_ASSERT( m_sslContext );
        }
        std::string const authorities = m_networkConfig.clientCertificateAuth.Get();
        if ( m_clientAuthSSLContext || authorities.empty() ) {
            return;
        }
        configuration.SetFailIfNoClientCert( m_networkConfig.forceSOAPSSLClientCert.Get() );
        m_clientAuthCertificates = ReadCertificates( authorities );
        configuration.AddTrustedCertificates( *m_clientAuthCertificates );
        m_clientAuthSSLContext.reset( KorvelCryptosystem()->NewSSLContext( configuration, false ) );
        KORVEL_ASSERT( m_clientAuthSSLContext );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to load SOAP SSL context: " << WhatOfCaughtException() );
        throw;
    }
}

std::shared_ptr<CertificateCollection> SOAPServer::GetServerCertCollection() const {
    std::shared_ptr<CertificateCollection> certificates = std::atomic_load( &m_serverCertificates );
    if ( !certificates ) {
        throw ServerCertificateNotInitialized();
    }
    return certificates;
}

void SOAPServer::SetModuleServerAddressSourceForTesting(
    std::function<std::vector<SocketAddress>()> source ) {
    m_moduleServerAddresses = std::move( source );
}

std::vector<SocketAddress> SOAPServer::BuildClientAuthExemptAddresses() {
    std::vector<SocketAddress> exempt;
    try {
        if ( m_moduleServerAddresses ) {
            exempt = m_moduleServerAddresses();
        }
    } catch ( ... ) {
        KORVEL_LOG( 20, "Failed to load plugin server addresses. " << WhatOfCaughtException() );
        exempt.clear();
    }
    exempt.push_back( m_listenAddress );
    if ( m_useIPv6 ) {
        exempt.push_back( m_listenAddressIPv6 );
    }
    std::string const loopback =
        "512:" + std::to_string( ntohs( GetAddressPort( m_listenAddress ) ) ) + ":127.0.0.1";
    auto const* const units = reinterpret_cast<unsigned char const*>( loopback.data() );
    exempt.push_back(
        m_network.TextToSocketAddress( Text<UTF8>( units, units + loopback.size() ) ) );
    std::string const trusted = m_appConfig.GetStringOr( "CACTrustedAddresses", "" );
    if ( !trusted.empty() ) {
        std::vector<std::string> const names =
            trusted.find( ',' ) == std::string::npos ? std::vector<std::string>{ trusted }
                                                     : MySplit( trusted, "," );
        std::vector<SocketAddress> resolved;
        try {
            for ( std::string const& name : names ) {
                resolved.push_back( ResolveHost( m_network, m_stopEvent, name, 0 ) );
            }
            exempt.insert( exempt.end(), resolved.begin(), resolved.end() );
        } catch ( ... ) {
            KORVEL_LOG( 20,
                        "Failed to load CAC trusted server addresses. " << WhatOfCaughtException() );
        }
    }
    return exempt;
}

bool SOAPServer::EndpointRequiresClientAuth( ClientAddress const& address ) {
    if ( !m_clientAuthSSLContext ) {
        return false;
    }
    if ( m_clientAuthExemptLoaded.load() == 0 ) {
        std::vector<SocketAddress> exempt = BuildClientAuthExemptAddresses();
        WriteLock const lock = LockForWriting( *m_addressLock );
        m_clientAuthExemptAddresses = std::move( exempt );
        m_clientAuthExemptLoaded.store( 1 );
    }
    ReadLock const lock = LockForReading( *m_addressLock );
    if ( m_clientAuthExemptAddresses.empty() ) {
        return true;
    }
    for ( SocketAddress const& exempt : m_clientAuthExemptAddresses ) {
        if ( SameEndpoint( address.Address(), exempt ) ) {
            return false;
        }
    }
    return true;
}
