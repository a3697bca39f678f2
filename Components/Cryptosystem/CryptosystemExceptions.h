// CryptosystemExceptions.h - the failures of the process-wide cryptosystem and its start-up.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"

// FIPS mode was asked without the signer's public key.
class FIPSModeRequiresPublicKey : public BasicException {};

// The library could not enter FIPS mode or its self-tests failed; the text says why.
class FIPSSelfTestFailed : public BasicException {
public:
    explicit FIPSSelfTestFailed( std::string message ) : m_message( std::move( message ) ) {}

    char const* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// A hash algorithm the system does not admit.
class DisallowedHashFunction : public BasicException {};

// An operation the process-wide cryptosystem refuses (engine registration).
class NotSupportedInKorvelCryptoLibraryCryptosystem : public BasicException {};
