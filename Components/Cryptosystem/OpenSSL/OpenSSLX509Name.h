// OpenSSLX509Name.h - certificate names over OpenSSL's X509_NAME, owned or viewed.

#pragma once

#include <openssl/types.h>

#include <string>

#include "Cryptosystem/CertificateName.h"
#include "Foundation/Exceptions.h"

// A certificate name over an X509_NAME; whether the object is owned is left to the subclasses.
// No locks: callers sharing a name provide the locking.
class OpenSSLX509Name : public CertificateName {
public:
    class NoNameFound : public BasicException {};

    class UnknownFieldName : public DetailedException {
    public:
        explicit UnknownFieldName( std::string const& field )
            : DetailedException( "UnknownFieldName:  " + field ) {}
    };

    virtual X509_NAME* GetName() const = 0;

    unsigned GetNumEntries() const override;
    Owned<CryptoLibraryString*> GetEntryField( unsigned index ) const override;
    Range<std::uint8_t const*> GetEntryValue( unsigned index ) const override;
    void AddEntry( std::string const& field, std::string const& value ) override;
    void SetEntry( std::string const& field, std::string const& value ) override;
    void SetCommonName( std::string const& value ) override;
    Owned<CryptoLibraryString*> MakeString() const override;
    bool Equals( CertificateName const& other ) const override;
    CertificateName* NewClone() const override;

    // As the virtual forms, with OpenSSL's numeric identifier of the field.
    void AddEntry( int nid, std::string const& value );
    void SetEntry( int nid, std::string const& value );
};

// A name that owns its X509_NAME.
class OpenSSLX509NameOwned : public OpenSSLX509Name {
public:
    // An empty name.
    OpenSSLX509NameOwned();
    ~OpenSSLX509NameOwned() override;

    OpenSSLX509NameOwned( OpenSSLX509NameOwned const& ) = delete;
    OpenSSLX509NameOwned& operator=( OpenSSLX509NameOwned const& ) = delete;

    // Replaces the owned name by a duplicate of the given one.
    void Copy( X509_name_st* name );
    // Replaces the owned name by a copy of a name of any implementation.
    void Copy( CertificateName const& other );

    X509_NAME* GetName() const override { return m_name; }

private:
    X509_NAME* m_name;
};

// A view of a name that belongs to another object; it must not outlive that object.
class OpenSSLX509NameRef : public OpenSSLX509Name {
public:
    explicit OpenSSLX509NameRef( X509_NAME* name ) : m_name( name ) {}

    explicit OpenSSLX509NameRef( X509_NAME& name ) : m_name( &name ) {}

    void Reset( X509_NAME* name ) { m_name = name; }

    X509_NAME* GetName() const override { return m_name; }

private:
    X509_NAME* m_name;
};
