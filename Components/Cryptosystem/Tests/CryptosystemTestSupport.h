// CryptosystemTestSupport.h - the process-wide OpenSSL cryptosystem of the tests, keys and
// certificates of the shared test folder read through it, and the text of an expected exception.

#pragma once

#include <exception>
#include <string>

#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificateSigning.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "TestSupport/TestCertificates.h"

namespace CryptoTest {

// Installs the binary's one OpenSSL cryptosystem, again where a test installed another since.
inline OpenSSLCryptosystem& InstallCryptosystem() {
    // Never destroyed: connections and caches of other tests may still reach it at exit.
    static OpenSSLCryptosystem* const cryptosystem = new OpenSSLCryptosystem();
    InstallKorvelCryptosystem( cryptosystem );
    return *cryptosystem;
}

// The same with the system's object identifiers registered, so that its extensions have names.
inline void InstallCryptosystemWithSystemIdentifiers() {
    KorvelOID::Register( InstallCryptosystem() );
}

// "<name>.key" of the shared test folder.
inline Owned<PrivateKey*> LoadKey( std::string const& name ) {
    TextSource source( TestCertificates::Get().Read( name + ".key" ) );
    return Owned<PrivateKey*>(
        KorvelCryptosystem()->NewPrivateKey( source, Range<std::uint8_t const*>() ) );
}

// A certificate file (PEM or DER) of the shared test folder.
inline Owned<Certificate*> LoadCertificate( std::string const& file ) {
    TextSource source( TestCertificates::Get().Read( file ) );
    return Owned<Certificate*>( KorvelCryptosystem()->NewCertificate( source ) );
}

// What the call throws as Exception; "no exception" when it returns.
template <typename Exception = std::exception, typename Call>
std::string TextOf( Call call ) {
    try {
        call();
    } catch ( Exception const& error ) {
        return error.what();
    }
    return "no exception";
}

}  // namespace CryptoTest
