// CertificateName.h - an X.509 distinguished name.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Runtime/Cryptosystem.h"

// The subject or issuer name of a certificate, signing request or revocation list: an ordered
// list of entries, each a field ("CN", "O", ...) and a value.
class CertificateName {
public:
    virtual ~CertificateName() = default;

    virtual unsigned GetNumEntries() const = 0;
    // The short field name of the entry; the index must be below GetNumEntries().
    virtual Owned<CryptoLibraryString*> GetEntryField( unsigned index ) const = 0;
    // The entry's value bytes as stored; the index must be below GetNumEntries().
    virtual Range<std::uint8_t const*> GetEntryValue( unsigned index ) const = 0;
    // Appends an entry; the field is a short name, long name or dotted identifier.
    virtual void AddEntry( std::string const& field, std::string const& value ) = 0;
    // Replaces the value of the field's first entry, or appends one.
    virtual void SetEntry( std::string const& field, std::string const& value ) = 0;
    virtual void SetCommonName( std::string const& value ) = 0;
    // The one-line form: "/CN=value/O=value".
    virtual Owned<CryptoLibraryString*> MakeString() const = 0;
    virtual bool Equals( CertificateName const& other ) const = 0;
    virtual CertificateName* NewClone() const = 0;
};
