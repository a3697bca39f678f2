// KorvelCryptosystemStartup.cpp - making the process-wide cryptosystem at start-up, with or
// without FIPS mode.

#include "Cryptosystem/KorvelCryptosystemStartup.h"

#include <unistd.h>

#include <ctime>
#include <iostream>
#include <mutex>
#include <vector>

#include "Foundation/OctetRangeSource.h"
#include "Foundation/StringUtilities.h"
#include "Foundation/TimeText.h"

namespace {

std::mutex g_mutex;

// Every instance ever made, kept reachable for the life of the process: others may hold it.
std::vector<Cryptosystem*>* g_instances = new std::vector<Cryptosystem*>();

std::string& SignerKey() {
    static std::string* key = new std::string();
    return *key;
}

void AppendIgnoringFailure( std::string const& text, std::string const& path ) {
    try {
        AppendStringToFile( AsOctets( text ), path );
    } catch ( ... ) {
    }
}

}  // namespace

Cryptosystem* InitializeKorvelCryptosystem(
    OctetSource* signerKey,
    CryptosystemPreferences::FIPSMode mode,
    CryptosystemPreferences::PreferredCryptosystem preferred ) {
    Cryptosystem* made = KorvelCryptoLibraryCryptosystem::NewKorvelCryptoLibraryCryptosystem(
        signerKey, mode, preferred );
    std::lock_guard<std::mutex> guard( g_mutex );
    g_instances->push_back( made );
    InstallKorvelCryptosystem( made );
    return made;
}

bool InitializeCryptosystemNoFIPS() {
    Cryptosystem* cryptosystem =
        InitializeKorvelCryptosystem( nullptr, CryptosystemPreferences::FIPSModeOff,
                                      CryptosystemPreferences::DefaultCryptosystem );
    RegisterSystemObjectIdentifiers( *cryptosystem );
    return true;
}

bool InitializeCryptosystemWithFIPS() {
    std::string key = KorvelCryptoSignerPublicKeyString();
    OctetRangeSource source( AsOctets( key ) );
    Cryptosystem* cryptosystem = InitializeKorvelCryptosystem(
        key.empty() ? nullptr : &source, CryptosystemPreferences::FIPSModeOn,
        CryptosystemPreferences::DefaultCryptosystem );
    RegisterSystemObjectIdentifiers( *cryptosystem );
    return true;
}

bool InitializeCryptosystemPerhapsWithFIPS( bool fipsMode, std::string const& logPath ) {
    if ( !fipsMode ) {
        return InitializeCryptosystemNoFIPS();
    }
    try {
        InitializeCryptosystemWithFIPS();
    } catch ( ... ) {
        std::string text =
            "Aborting program due to failure to initialize KorvelCryptoSystem in FIPS mode, "
            "exception: " +
            WhatOfCaughtException();
        std::cout << text << std::endl;
        AppendIgnoringFailure( text, logPath );
        return false;
    }
    SmallVector<char, 28> when = MakeAbsoluteTimeRepresentation(
        Time_t_to_AbsoluteTime( static_cast<long>( std::time( nullptr ) ) ), TimeDifference( 1 ) );
    std::string line = std::string( when.begin(), when.end() ) + " [" + std::to_string( getpid() ) +
                       "] " + KorvelCryptosystem()->GetVersionString()->GetString() +
                       " KorvelCrypto FIPS Mode Enabled\r\n";
    AppendStringToFile( AsOctets( line ), logPath );
    return true;
}

std::string KorvelCryptoSignerPublicKeyString() {
    std::lock_guard<std::mutex> guard( g_mutex );
    return SignerKey();
}

void InstallKorvelCryptoSignerPublicKey( std::string der ) {
    std::lock_guard<std::mutex> guard( g_mutex );
    SignerKey() = std::move( der );
}
