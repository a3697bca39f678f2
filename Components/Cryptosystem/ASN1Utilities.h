// ASN1Utilities.h - reading ASN.1 values out of certificate extensions without raising.

#pragma once

#include "Foundation/Owned.h"

class ASN1BitString;
class Certificate;

namespace ASN1Utilities {

// The certificate's extension of that name decoded as a bit string; empty when the name is
// unknown, the extension is missing or its value is no bit string. Failures are logged, never
// thrown.
Owned<ASN1BitString*> MaybeDecodeBitString( Certificate const& certificate, char const* name );

}  // namespace ASN1Utilities
