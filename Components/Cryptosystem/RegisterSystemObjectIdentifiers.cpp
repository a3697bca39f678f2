// RegisterSystemObjectIdentifiers.cpp - the system's own object identifiers, registered at
// start-up.

#include "Cryptosystem/CertificateSigning.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"

void RegisterSystemObjectIdentifiers( Cryptosystem& cryptosystem ) {
    KorvelOID::Register( cryptosystem );
}
