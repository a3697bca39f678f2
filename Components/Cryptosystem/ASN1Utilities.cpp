// ASN1Utilities.cpp - reading ASN.1 values out of certificate extensions without raising.

#include "Cryptosystem/ASN1Utilities.h"

#include <string>

#include "Cryptosystem/ASN1Object.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/CertificateExtension.h"
#include "Foundation/LogStream.h"

namespace ASN1Utilities {

Owned<ASN1BitString*> MaybeDecodeBitString( Certificate const& certificate, char const* name ) {
    try {
        if ( certificate.HasExtension( name ) ) {
            return certificate.GetExtension( name ).DecodeAsBitString();
        }
    } catch ( ... ) {
        KORVEL_LOG(
            0, "Error getting certificate extension " << name << ": " << WhatOfCaughtException() );
    }
    return Owned<ASN1BitString*>();
}

}  // namespace ASN1Utilities
