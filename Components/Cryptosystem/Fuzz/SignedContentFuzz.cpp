// SignedContentFuzz.cpp - the trailer of signed content found and checked in any bytes.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "Cryptosystem/FileSignatures.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Protobuf/Crypto.pb.h"

namespace {

// A fixed key for the run; the outcome for a foreign signature is a refusal either way.
PublicKey const& Key() {
    static OpenSSLCryptosystem cryptosystem;
    static Cryptosystem* installed = ( InstallKorvelCryptosystem( &cryptosystem ), &cryptosystem );
    static Owned<PublicKey*> key = [] {
        OpenSSLKeyBuilder builder( Crypto::EC );
        builder.SetEllipticCurve( Crypto::PRIME256V1 );
        return Owned<PublicKey*>( builder.Generate()->NewPublicKey() );
    }();
    (void)installed;
    return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( std::uint8_t const* data, std::size_t size ) {
    PublicKey const& key = Key();
    try {
        ContentVerification outcome =
            VerifyContentWithKey( key, Range<std::uint8_t const*>( data, data + size ) );
        if ( outcome.first ) {
            // Nothing but the signer's key can make a signature verify.
            __builtin_trap();
        }
    } catch ( std::out_of_range const& ) {
        // A trailer too short to hold a signature behind a matching hash.
    }
    return 0;
}
