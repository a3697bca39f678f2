// ServerKeyFile.h - a freshly made server public key in the folder of an agent's executable, as
// an installed agent has it.

#pragma once

#include <fstream>
#include <string>

#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/ProductNames.h"
#include "Foundation/StringSink.h"
#include "Protobuf/Crypto.pb.h"

// The given key, for tests whose server double signs what it sends.
inline void WriteServerPublicKey( std::string const& folder, PublicKey const& key ) {
    StringSink der;
    key.WriteX509( der );
    std::ofstream( folder + "/" + GetServerKeyNameString() + ".pub", std::ios::binary )
        << der.GetString();
}

inline void WriteServerPublicKey( std::string const& folder ) {
    static bool const started = InitializeCryptosystemNoFIPS();
    (void)started;
    Owned<KeyBuilder*, DisposeByDeleting> builder(
        KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
    builder->SetEllipticCurve( Crypto::SECP521R1 );
    Owned<PrivateKey*, DisposeByDeleting> const server( builder->Generate() );
    Owned<PublicKey*, DisposeByDeleting> const key( server->NewPublicKey() );
    WriteServerPublicKey( folder, *key );
}
