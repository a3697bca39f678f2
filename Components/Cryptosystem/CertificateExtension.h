// CertificateExtension.h - an extension of a certificate or signing request: object identifier,
// criticality and DER value.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Runtime/Cryptosystem.h"

class ASN1Object;
class ASN1BitString;
class ASN1BasicConstraints;

class CertificateExtension {
public:
    virtual ~CertificateExtension() = default;

    // The long name of a known object, else the dotted identifier.
    virtual Owned<CryptoLibraryString*> GetName() const = 0;
    // A short name, long name or (registered) dotted identifier.
    virtual void SetName( std::string const& name ) = 0;
    // The DER bytes of the value; valid while the extension is unchanged.
    virtual Range<std::uint8_t const*> GetEncodedValue() const = 0;
    virtual void SetEncodedValue( Range<std::uint8_t const*> value ) = 0;
    virtual void SetValue( ASN1Object const& object ) = 0;
    virtual Owned<ASN1BitString*> DecodeAsBitString() const = 0;
    virtual Owned<ASN1BasicConstraints*> DecodeAsBasicConstraints() const = 0;
    virtual bool IsCritical() const = 0;
    virtual void SetIsCritical( bool critical ) = 0;
    // The value as readable text.
    virtual Owned<CryptoLibraryString*> MakeStringValue() const = 0;
};
