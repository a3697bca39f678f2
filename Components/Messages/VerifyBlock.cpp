// VerifyBlock.cpp - the check of a signed block.

#include "Messages/VerifyBlock.h"

#include "Foundation/LogStream.h"

bool VerifyBlockWithLogging( AuthenticatedBlock const& block,
                             MutexGuarded<CachingSignatureVerifier>* verifier ) {
    if ( verifier == nullptr ) {
        return false;
    }
    try {
        Range<std::uint8_t const*> const message = block.Block().Data();
        CachingSignatureVerifier::Lookup lookup = verifier->Lock()->LookUp( message );
        if ( !lookup.cached ) {
            lookup.verifier->Verify( block.Token(), message );
            verifier->Lock()->Remember( lookup );
        }
        KORVEL_LOG( 99, "Verified a message." << std::endl );
        return true;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Message failed verification; " << WhatOfCaughtException()
                                                       << "; dropping it." << std::endl );
        return false;
    }
}
