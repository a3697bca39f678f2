// OpenSSLKey.cpp - public and private keys over OpenSSL's EVP_PKEY, and their serialisation.

#include "Cryptosystem/OpenSSL/OpenSSLKey.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "Cryptosystem/OpenSSL/OpenSSLBIO.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificateSigning.h"
#include "Cryptosystem/OpenSSL/OpenSSLDigest.h"
#include "Cryptosystem/OpenSSL/OpenSSLSignature.h"
#include "Cryptosystem/ProtectedString.h"
#include "Foundation/Assertions.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/OctetSink.h"
#include "Foundation/OctetSource.h"
#include "Foundation/StringUtilities.h"
#include "Foundation/VectorSink.h"
#include "Protobuf/Crypto.pb.h"

namespace {

// OpenSSL's pass-phrase callback over the password range: the bytes as they are, no terminator;
// a password longer than OpenSSL's buffer gives no pass phrase.
int PasswordCallback( char* buffer, int size, int, void* userData ) {
    auto const* password = static_cast<Range<std::uint8_t const*> const*>( userData );
    int length = Narrow<int>( password->size() );
    if ( length > size ) {
        return 0;
    }
    if ( length > 0 ) {
        std::memcpy( buffer, password->begin(), static_cast<std::size_t>( length ) );
    }
    return length;
}

EVP_CIPHER const* CipherFor( Range<std::uint8_t const*> password ) {
    Narrow<int>( password.size() );
    return password.empty() ? nullptr : EVP_aes_256_cbc();
}

OwnedEVP_PKEY CopyPublicHalf( EVP_PKEY const& key ) {
    int length = i2d_PUBKEY( &key, nullptr );
    if ( length <= 0 ) {
        throw OpenSSLPublicKey::NoPublicKeyFound();
    }
    std::vector<unsigned char> der( static_cast<std::size_t>( length ) );
    unsigned char* out = der.data();
    if ( i2d_PUBKEY( &key, &out ) != length ) {
        throw OpenSSLPublicKey::NoPublicKeyFound();
    }
    unsigned char const* in = der.data();
    OwnedEVP_PKEY copy( d2i_PUBKEY( nullptr, &in, length ) );
    if ( copy.Get() == nullptr ) {
        throw OpenSSLPublicKey::NoPublicKeyFound();
    }
    return copy;
}

OwnedEVP_PKEY ReadPrivateKey( ZeroingBytes const& bytes, Range<std::uint8_t const*> password ) {
    Range<std::uint8_t const*> range( bytes.data(), bytes.data() + bytes.size() );
    void* userData = const_cast<Range<std::uint8_t const*>*>( &password );
    // The PEM test looks at the bytes where they are, so the key is never copied into storage
    // that is freed without wiping.
    static char const header[] = "-----BEGIN";
    bool pem = std::search( bytes.begin(), bytes.end(), header, header + sizeof header - 1 ) !=
               bytes.end();
    if ( pem ) {
        OwnedBIO bio = NewBIORef( range );
        return OwnedEVP_PKEY(
            PEM_read_bio_PrivateKey( bio.Get(), nullptr, PasswordCallback, userData ) );
    }
    if ( password.empty() ) {
        unsigned char const* in = bytes.data();
        return OwnedEVP_PKEY( d2i_AutoPrivateKey( nullptr, &in, Narrow<int>( bytes.size() ) ) );
    }
    OwnedBIO bio = NewBIORef( range );
    return OwnedEVP_PKEY(
        d2i_PKCS8PrivateKey_bio( bio.Get(), nullptr, PasswordCallback, userData ) );
}

}  // namespace

namespace OpenSSLSerialization {

OwnedEVP_PKEY LoadPublicKey( OctetSource& source ) {
    OwnedBIO bio = NewBIO( BIO_s_mem() );
    WriteToBIO( source, bio.Get() );
    OwnedEVP_PKEY key( d2i_PUBKEY_bio( bio.Get(), nullptr ) );
    if ( key.Get() == nullptr ) {
        // Bytes that are no public key are the caller's answer, not a pending library error.
        ERR_clear_error();
    }
    return key;
}

void WriteX509( EVP_PKEY& key, OctetSink& sink ) {
    int length = i2d_PUBKEY( &key, nullptr );
    if ( length < 0 ) {
        throw NoPublicKeyFound();
    }
    std::vector<unsigned char> der( static_cast<std::size_t>( length ) );
    unsigned char* out = der.data();
    if ( i2d_PUBKEY( &key, &out ) < 0 ) {
        throw NoPublicKeyFound();
    }
    sink.Write( AllAsArray( std::as_const( der ) ) );
}

}  // namespace OpenSSLSerialization

EVP_PKEY* OpenSSLKey::GetKey() const {
    KORVEL_ASSERT( HasKey() );
    return m_key.Get();
}

void OpenSSLKey::SeizeKey( OwnedEVP_PKEY key ) {
    m_key = std::move( key );
    if ( m_key.Get() == nullptr ) {
        return;
    }
    VectorSink der;
    OpenSSLSerialization::WriteX509( *m_key.Get(), der );
    OpenSSLHashCreator hash( Crypto::SHA512 );
    AuthenticationToken digest = hash.CreateToken( AllAsArray( der.GetVector() ) );
    m_fingerprint = MakeHexString( digest.AsRange() );
}

std::string const& OpenSSLKey::GetFingerprint() const {
    if ( !HasKey() ) {
        throw NoKeyFound();
    }
    return m_fingerprint;
}

OpenSSLPublicKey::OpenSSLPublicKey( OctetSource& source ) {
    SeizeKey( OpenSSLSerialization::LoadPublicKey( source ) );
    if ( !HasKey() ) {
        throw NoPublicKeyFound();
    }
}

OpenSSLPublicKey::OpenSSLPublicKey( EVP_PKEY const& key ) {
    SeizeKey( CopyPublicHalf( key ) );
}

OpenSSLPublicKey::OpenSSLPublicKey( OpenSSLPublicKey const& other ) : PublicKey(), OpenSSLKey() {
    if ( !other.HasKey() ) {
        throw NoPublicKeyFound();
    }
    SeizeKey( CopyPublicHalf( *other.GetKey() ) );
}

void OpenSSLPublicKey::WriteX509( OctetSink& sink ) const {
    if ( !HasKey() ) {
        throw NoPublicKeyFound();
    }
    OpenSSLSerialization::WriteX509( *GetKey(), sink );
}

OwnedCryptoLibraryString OpenSSLPublicKey::GetFingerprintSHA512() const {
    return OwnedCryptoLibraryString( new CryptoLibraryString( GetFingerprint() ) );
}

PublicKey* OpenSSLPublicKey::NewClone() const {
    return new OpenSSLPublicKey( *this );
}

AuthenticationVerifier* OpenSSLPublicKey::NewVerifier( Crypto::HashAlgorithm algorithm ) const {
    if ( !HasKey() ) {
        throw NoPublicKeyFound();
    }
    return new OpenSSLSignatureVerifier( *this, algorithm );
}

std::unique_ptr<OpenSSLKey> OpenSSLPublicKey::CloneKey() const {
    return std::make_unique<OpenSSLPublicKey>( *this );
}

OpenSSLPrivateKey::OpenSSLPrivateKey( OctetSource& source, Range<std::uint8_t const*> password ) {
    ZeroingBytes bytes = ReadIntoZeroingData( source );
    SeizeKey( ReadPrivateKey( bytes, password ) );
    if ( !HasKey() ) {
        throw OpenSSLError();
    }
}

OpenSSLPrivateKey::OpenSSLPrivateKey( OwnedEVP_PKEY key ) {
    if ( key.Get() == nullptr ) {
        throw NoPrivateKeyFound();
    }
    SeizeKey( std::move( key ) );
}

OpenSSLPrivateKey::OpenSSLPrivateKey( OpenSSLPrivateKey const& other )
    : PrivateKey(), OpenSSLKey() {
    if ( !other.HasKey() ) {
        throw NoPrivateKeyFound();
    }
    Owned<PKCS8_PRIV_KEY_INFO*, DisposeByPKCS8_PRIV_KEY_INFO_free> info(
        EVP_PKEY2PKCS8( other.GetKey() ) );
    if ( info.Get() == nullptr ) {
        throw NoPrivateKeyFound();
    }
    int length = i2d_PKCS8_PRIV_KEY_INFO( info.Get(), nullptr );
    if ( length <= 0 ) {
        throw NoPrivateKeyFound();
    }
    ZeroingBytes der( static_cast<std::size_t>( length ) );
    unsigned char* out = der.data();
    if ( i2d_PKCS8_PRIV_KEY_INFO( info.Get(), &out ) != length ) {
        throw NoPrivateKeyFound();
    }
    unsigned char const* in = der.data();
    OwnedEVP_PKEY copy( d2i_AutoPrivateKey( nullptr, &in, length ) );
    if ( copy.Get() == nullptr ) {
        throw NoPrivateKeyFound();
    }
    SeizeKey( std::move( copy ) );
}

void OpenSSLPrivateKey::WritePKCS8( OctetSink& sink, Range<std::uint8_t const*> password ) const {
    KORVEL_ASSERT( HasKey() );
    EVP_CIPHER const* cipher = CipherFor( password );
    OwnedBIO bio = NewBIO( BIO_s_mem() );
    char* passphrase = const_cast<char*>( reinterpret_cast<char const*>( password.begin() ) );
    if ( i2d_PKCS8PrivateKey_bio( bio.Get(), GetKey(), cipher, cipher ? passphrase : nullptr,
                                  static_cast<int>( password.size() ), nullptr, nullptr ) != 1 ) {
        throw OpenSSLError();
    }
    WriteBIO( bio.Get(), sink );
}

void OpenSSLPrivateKey::WritePEM( OctetSink& sink, Range<std::uint8_t const*> password ) const {
    KORVEL_ASSERT( HasKey() );
    EVP_CIPHER const* cipher = CipherFor( password );
    OwnedBIO bio = NewBIO( BIO_s_mem() );
    unsigned char* passphrase = const_cast<unsigned char*>( password.begin() );
    if ( PEM_write_bio_PrivateKey( bio.Get(), GetKey(), cipher, cipher ? passphrase : nullptr,
                                   static_cast<int>( password.size() ), nullptr, nullptr ) != 1 ) {
        throw OpenSSLError();
    }
    WriteBIO( bio.Get(), sink );
}

PrivateKey* OpenSSLPrivateKey::NewClone() const {
    return new OpenSSLPrivateKey( *this );
}

PublicKey* OpenSSLPrivateKey::NewPublicKey() const {
    return new OpenSSLPublicKey( *GetKey() );
}

AuthenticationCreator* OpenSSLPrivateKey::NewSigner( Crypto::HashAlgorithm algorithm ) const {
    KORVEL_ASSERT( HasKey() );
    return new OpenSSLSigner( *this, algorithm );
}

CertificateSigner* OpenSSLPrivateKey::NewCertificateSigner(
    Crypto::HashAlgorithm algorithm ) const {
    KORVEL_ASSERT( HasKey() );
    return new OpenSSLCertificateSigner( *this, algorithm );
}

std::unique_ptr<OpenSSLKey> OpenSSLPrivateKey::CloneKey() const {
    return std::make_unique<OpenSSLPrivateKey>( *this );
}

OwnedCryptoLibraryString OpenSSLPrivateKey::GetFingerprintSHA512() const {
    return OwnedCryptoLibraryString( new CryptoLibraryString( GetFingerprint() ) );
}

KeyBuilder& RSAKeyBuilder::SetKeySize( unsigned bits ) {
    m_bits = static_cast<int>( std::min<unsigned>( bits, INT_MAX ) );
    return *this;
}

KeyBuilder& RSAKeyBuilder::SetEllipticCurve( Crypto::EllipticCurveName ) {
    throw IllegalKeyParameter();
}

OwnedPrivateKey RSAKeyBuilder::Generate() {
    if ( !m_bits ) {
        throw MissingRequiredKeyParameter();
    }
    Owned<EVP_PKEY_CTX*, DisposeByEVP_PKEY_CTX_free> context(
        EVP_PKEY_CTX_new_from_name( nullptr, "RSA", nullptr ) );
    if ( context.Get() == nullptr || EVP_PKEY_keygen_init( context.Get() ) != 1 ) {
        throw FailedToAllocateKey();
    }
    EVP_PKEY* key = nullptr;
    if ( EVP_PKEY_CTX_set_rsa_keygen_bits( context.Get(), *m_bits ) != 1 ||
         EVP_PKEY_keygen( context.Get(), &key ) != 1 ) {
        throw FailedToGenerateKey();
    }
    return OwnedPrivateKey( new OpenSSLPrivateKey( OwnedEVP_PKEY( key ) ) );
}

KeyBuilder& ECKeyBuilder::SetKeySize( unsigned ) {
    throw IllegalKeyParameter();
}

KeyBuilder& ECKeyBuilder::SetEllipticCurve( Crypto::EllipticCurveName curve ) {
    if ( !m_curve.empty() ) {
        throw IllegalKeyParameter();
    }
    switch ( curve ) {
    case Crypto::SECP521R1:
        m_curve = "secp521r1";
        break;
    case Crypto::PRIME256V1:
        m_curve = "prime256v1";
        break;
    default:
        throw IllegalKeyParameter();
    }
    return *this;
}

OwnedPrivateKey ECKeyBuilder::Generate() {
    if ( m_curve.empty() ) {
        throw MissingRequiredKeyParameter();
    }
    Owned<EVP_PKEY_CTX*, DisposeByEVP_PKEY_CTX_free> context(
        EVP_PKEY_CTX_new_from_name( nullptr, "EC", nullptr ) );
    if ( context.Get() == nullptr || EVP_PKEY_keygen_init( context.Get() ) != 1 ) {
        throw FailedToAllocateKey();
    }
    // Named-curve encoding, so that the public key names its curve rather than spelling it out.
    if ( EVP_PKEY_CTX_set_group_name( context.Get(), m_curve.c_str() ) != 1 ||
         EVP_PKEY_CTX_set_ec_param_enc( context.Get(), OPENSSL_EC_NAMED_CURVE ) != 1 ) {
        throw FailedToSetCurve();
    }
    EVP_PKEY* key = nullptr;
    if ( EVP_PKEY_keygen( context.Get(), &key ) != 1 ) {
        throw FailedToGenerateKey();
    }
    return OwnedPrivateKey( new OpenSSLPrivateKey( OwnedEVP_PKEY( key ) ) );
}

OpenSSLKeyBuilder::OpenSSLKeyBuilder( Crypto::KeyType type ) {
    switch ( type ) {
    case Crypto::RSA:
        m_keyBuilder.Reset( new RSAKeyBuilder() );
        break;
    case Crypto::EC:
        m_keyBuilder.Reset( new ECKeyBuilder() );
        break;
    default:
        throw UnknownKeyType();
    }
}

KeyBuilder& OpenSSLKeyBuilder::SetKeySize( unsigned bits ) {
    KORVEL_ASSERT( m_keyBuilder.Get() != nullptr );
    m_keyBuilder->SetKeySize( bits );
    return *this;
}

KeyBuilder& OpenSSLKeyBuilder::SetEllipticCurve( Crypto::EllipticCurveName curve ) {
    KORVEL_ASSERT( m_keyBuilder.Get() != nullptr );
    m_keyBuilder->SetEllipticCurve( curve );
    return *this;
}

OwnedPrivateKey OpenSSLKeyBuilder::Generate() {
    KORVEL_ASSERT( m_keyBuilder.Get() != nullptr );
    Owned<KeyBuilder*, DisposeByDeleting> builder( std::move( m_keyBuilder ) );
    return builder->Generate();
}
