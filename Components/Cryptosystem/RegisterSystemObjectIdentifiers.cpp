// RegisterSystemObjectIdentifiers.cpp - the system's own object identifiers, registered at
// start-up.

#include "Cryptosystem/KorvelCryptosystemStartup.h"

// The identifiers come with the certificate extensions the system issues; until those exist there
// is nothing to register.
void RegisterSystemObjectIdentifiers( Cryptosystem& ) {}
