// ProtectedBlobFuzz.cpp - fuzz target for stored protected blobs and the in-memory record's text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Cryptosystem/CurrentUserKeyEncryptionKey.h"
#include "Cryptosystem/DataProtection.h"
#include "Cryptosystem/DataProtectionSerialization.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Runtime/Cryptosystem.h"

namespace {

// The cryptosystem and a key file of the run's own, made once.
bool SetUp() {
    static OpenSSLCryptosystem cryptosystem;
    InstallKorvelCryptosystem( &cryptosystem );
    char folder[] = "/tmp/ProtectedBlobFuzz-XXXXXX";
    if ( mkdtemp( folder ) == nullptr ) {
        std::abort();
    }
    CurrentUserKeyEncryptionKey::SetCustomKeyPath( std::string( folder ) + "/user.key" );
    CurrentUserKeyEncryptionKey::Init();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    static bool const ready = SetUp();
    (void)ready;
    std::string const text( reinterpret_cast<char const*>( data ), size );
    // Refusals are exceptions; only crashes and memory errors are findings.
    try {
        ProtectedData const loaded = DataProtectionSerialization::LoadSerializedBlob( text );
        loaded.GetUnsafeData();
    } catch ( ... ) {
    }
    try {
        SymmetricEncryptionImpl::EncryptedDataWithPlainKey record;
        SymmetricEncryptionImpl::LoadInternal( Range<std::uint8_t const*>( data, data + size ),
                                               record );
    } catch ( ... ) {
    }
    return 0;
}
