// RootCertificateSSLSelector.cpp - the root-key store, root-key fingerprints, the server-name
// text of trusted roots and the identity selector.

#include "Network/RootCertificateSSLSelector.h"

#include <cstring>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/CertificateName.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/Assertions.h"
#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Foundation/VectorSink.h"
#include "Protobuf/Crypto.pb.h"

namespace {

// The longest server name (the DNS limit of a name without its final dot is 253; the text may
// reach 254, which TLS stacks accept).
constexpr std::size_t kServerNameBudget = 253;

}  // namespace

PublicKeyStore::PublicKeyStore() = default;

PublicKeyStore::~PublicKeyStore() = default;

std::size_t PublicKeyStore::AddKey( PublicKey const& key ) {
    m_keys.emplace_back( key.NewClone() );
    return m_keys.size();
}

PublicKey const& PublicKeyStore::GetKey( std::size_t index ) const {
    KORVEL_ASSERT( index < m_keys.size() );
    return *m_keys[index];
}

std::string RootKeyFingerprint( PublicKey const& key ) {
    VectorSink der;
    key.WriteX509( der );
    std::unique_ptr<AuthenticationCreator> hash(
        KorvelCryptosystem()->NewHashCreator( Crypto::SHA256 ) );
    AuthenticationToken const digest = hash->CreateToken( AllAsArray( der.GetVector() ) );
    return HexEncode( digest.AsRange() );
}

RootCertificateSSLSelector::RootCertificateSSLSelector() = default;

RootCertificateSSLSelector::~RootCertificateSSLSelector() = default;

void RootCertificateSSLSelector::AddIdentity( PrivateKey const& key,
                                              CertificateChain const& chain ) {
    KORVEL_ASSERT( chain.GetCertificateCount() > 0 );
    Certificate const& root = chain.GetCertificate( chain.GetCertificateCount() - 1 );
    std::unique_ptr<SSLIdentity> identity( KorvelCryptosystem()->NewSSLIdentity( key, chain ) );
    std::unique_ptr<CertificateName> rootName( root.GetSubject().NewClone() );
    std::string fingerprint = RootKeyFingerprint( root.GetPublicKey() );
    m_identities.push_back( std::move( identity ) );
    m_rootNames.push_back( std::move( rootName ) );
    m_rootFingerprints.push_back( std::move( fingerprint ) );
}

std::string RootCertificateSSLSelector::SerializeKeyFingerprints( PublicKeyStore const& store ) {
    std::size_t count = store.GetKeyCount();
    if ( count > kMaximumAnnouncedKeys ) {
        KORVEL_LOG( 10, "Unable to communicate fingerprints for more than "
                            << kMaximumAnnouncedKeys << " keys. Received " << count << " keys. "
                            << count - kMaximumAnnouncedKeys << " will be dropped." );
        count = kMaximumAnnouncedKeys;
    }
    std::size_t const cut = count == 0 ? 0 : kServerNameBudget / count - 1;
    std::string text = "1.";
    for ( std::size_t i = 0; i < count; ++i ) {
        if ( i > 0 ) {
            text += '.';
        }
        text += RootKeyFingerprint( store.GetKey( i ) ).substr( 0, cut );
    }
    return text;
}

std::vector<std::string> RootCertificateSSLSelector::ParseKeyFingerprints(
    char const* serverName ) {
    std::vector<std::string> parts;
    if ( serverName == nullptr || std::strncmp( serverName, "1.", 2 ) != 0 ) {
        return parts;
    }
    char const* at = serverName + 2;
    char const* const end = at + std::strlen( at );
    // Runs of dots are one separator; only a leading dot leaves an empty first part.
    bool first = true;
    while ( at < end ) {
        char const* dot = std::strchr( at, '.' );
        char const* partEnd = dot == nullptr ? end : dot;
        if ( partEnd > at || first ) {
            parts.emplace_back( at, partEnd );
        }
        first = false;
        at = partEnd;
        while ( at < end && *at == '.' ) {
            ++at;
        }
    }
    return parts;
}

SSLIdentity const* RootCertificateSSLSelector::GetDefaultIdentity() const {
    return m_identities.empty() ? nullptr : m_identities.front().get();
}

SSLIdentity const* RootCertificateSSLSelector::SelectServerIdentity(
    char const* serverName ) const {
    if ( serverName == nullptr ) {
        return GetDefaultIdentity();
    }
    std::vector<std::string> const fingerprints = ParseKeyFingerprints( serverName );
    if ( fingerprints.empty() ) {
        KORVEL_LOG( 10, "Received incorrect SNI value: '" << serverName << "'" );
        return GetDefaultIdentity();
    }
    for ( std::string const& fingerprint : fingerprints ) {
        if ( fingerprint.size() < kShortestUsableFingerprint ) {
            KORVEL_LOG( 10, "Recived key fingerprint that was too small: " << fingerprint );
            continue;
        }
        for ( std::size_t i = 0; i < m_identities.size(); ++i ) {
            if ( m_rootFingerprints[i].compare( 0, fingerprint.size(), fingerprint ) == 0 ) {
                return m_identities[i].get();
            }
        }
    }
    return nullptr;
}

SSLIdentity const* RootCertificateSSLSelector::SelectClientIdentity(
    CertificateName const& authority ) const {
    for ( std::size_t i = 0; i < m_identities.size(); ++i ) {
        if ( m_rootNames[i]->Equals( authority ) ) {
            return m_identities[i].get();
        }
    }
    return nullptr;
}

SSLIdentity const* RootCertificateSSLSelector::SelectClientIdentity() const {
    return GetDefaultIdentity();
}
