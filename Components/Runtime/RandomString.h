// RandomString.h - random hexadecimal strings, strong and non-cryptographic.

#pragma once

#include <string>

// 2n lower-case hexadecimal characters encoding n bytes from the process cryptosystem. Throws
// UninitializedKorvelCryptoLibraryCryptosystem when none is installed, and whatever the
// cryptosystem throws when it cannot produce random bytes.
std::string RandomString( unsigned n );

// 2n lower-case hexadecimal characters encoding n bytes from std::random_device; for uses that
// need variety, not secrecy. Failures of the device propagate as the standard library's.
std::string GetNonCryptoRandomString( unsigned n );
