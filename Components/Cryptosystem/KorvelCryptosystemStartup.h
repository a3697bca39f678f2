// KorvelCryptosystemStartup.h - making the process-wide cryptosystem at start-up, with or without
// FIPS mode.

#pragma once

#include <string>

#include "Cryptosystem/KorvelCryptoLibraryCryptosystem.h"

// Makes a KorvelCryptoLibraryCryptosystem and installs it process-wide; when making it throws,
// the installed one is left as it was. Instances are never destroyed while the process runs.
Cryptosystem* InitializeKorvelCryptosystem(
    OctetSource* signerKey,
    CryptosystemPreferences::FIPSMode mode,
    CryptosystemPreferences::PreferredCryptosystem preferred );

// Without FIPS, then registers the system's object identifiers; true. Exceptions pass through.
bool InitializeCryptosystemNoFIPS();

// In FIPS mode with the crypto-module signer's public key, then registers the system's object
// identifiers; true. Exceptions pass through.
bool InitializeCryptosystemWithFIPS();

// The same with the mode given, so that a command can start without FIPS whatever the settings
// say (the config command that turns FIPS mode off again). logPath is the whole path of the log.
// A failed FIPS start prints why to standard output, appends it to the log and returns false,
// leaving no process-wide cryptosystem; a successful one appends one line to the log.
bool InitializeCryptosystemPerhapsWithFIPS( bool fipsMode, std::string const& logPath );

// The DER SubjectPublicKeyInfo of the crypto-module signer's public key. The system has none
// built in: a deployment installs the key its signer owns before a FIPS start; empty until then.
std::string KorvelCryptoSignerPublicKeyString();
void InstallKorvelCryptoSignerPublicKey( std::string der );

// Registers the system's own object identifiers with the new cryptosystem.
void RegisterSystemObjectIdentifiers( Cryptosystem& cryptosystem );
