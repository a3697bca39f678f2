// OpenSSLCryptosystem.cpp - the cryptosystem over OpenSSL: making it, engines, random numbers,
// version and error texts and object identifiers.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>

#include "Cryptosystem/OpenSSL/KorvelOpenSSLErrors.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLLocks.h"
#include "Cryptosystem/OpenSSL/OpenSSLRandom.h"

OpenSSLCryptosystem::OpenSSLCryptosystem() {
    OPENSSL_init_crypto( OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                             OPENSSL_INIT_ADD_ALL_DIGESTS,
                         nullptr );
    ERR_load_Korvel_strings();
    OpenSSLLocks::Setup();
    RegisterEngine( "ENGINE_PKCS11", PKCS11EngineFactory() );
}

// OpenSSL 3 frees its global state at exit by itself; other instances may still be in use.
OpenSSLCryptosystem::~OpenSSLCryptosystem() = default;

void OpenSSLCryptosystem::RegisterEngine( std::string const& name, EngineFactory factory ) {
    m_engines[name] = std::move( factory );
}

Engine* OpenSSLCryptosystem::NewEngine( std::string const& name,
                                        EngineParameters const& parameters ) const {
    auto found = m_engines.find( name );
    if ( found == m_engines.end() ) {
        throw UnknownEngine();
    }
    return found->second( parameters );
}

unsigned int OpenSSLCryptosystem::GenerateWord32() const {
    return OpenSSLRandom::GenerateWord32();
}

void OpenSSLCryptosystem::GenerateRandomBytes( SplitRange<unsigned char*> range ) const {
    OpenSSLRandom::GenerateRandomBytes( range );
}

OwnedCryptoLibraryString OpenSSLCryptosystem::GetVersionString() const {
    return OwnedCryptoLibraryString(
        new CryptoLibraryString( OpenSSL_version( OPENSSL_VERSION ) ) );
}

OwnedCryptoLibraryString OpenSSLCryptosystem::GetErrorString() const {
    return OwnedCryptoLibraryString( new CryptoLibraryString( OpenSSLErrors::GetErrorString() ) );
}

int OpenSSLCryptosystem::RegisterOID( char const* oid,
                                      char const* shortName,
                                      char const* longName ) const {
    int nid = OBJ_create( oid, shortName, longName );
    if ( nid != NID_undef ) {
        return nid;
    }
    // A second start-up in one process registers the same identifiers again: answer with the
    // identifier that already stands for exactly these names.
    int existing = OBJ_txt2nid( oid );
    if ( existing != NID_undef && shortName != nullptr && longName != nullptr &&
         std::strcmp( OBJ_nid2sn( existing ), shortName ) == 0 &&
         std::strcmp( OBJ_nid2ln( existing ), longName ) == 0 ) {
        ERR_clear_error();
        return existing;
    }
    return NID_undef;
}
