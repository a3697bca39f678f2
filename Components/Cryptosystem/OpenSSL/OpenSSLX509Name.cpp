// OpenSSLX509Name.cpp - certificate names over OpenSSL's X509_NAME.

#include "Cryptosystem/OpenSSL/OpenSSLX509Name.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Foundation/Assertions.h"
#include "Foundation/NumericConversion.h"

namespace {

int FieldToNID( std::string const& field ) {
    int nid = OBJ_txt2nid( field.c_str() );
    if ( nid == NID_undef ) {
        ERR_clear_error();
        throw OpenSSLX509Name::UnknownFieldName( field );
    }
    return nid;
}

unsigned char const* Bytes( std::string const& value ) {
    return reinterpret_cast<unsigned char const*>( value.data() );
}

}  // namespace

unsigned OpenSSLX509Name::GetNumEntries() const {
    return static_cast<unsigned>( X509_NAME_entry_count( GetName() ) );
}

Owned<CryptoLibraryString*> OpenSSLX509Name::GetEntryField( unsigned index ) const {
    KORVEL_ASSERT( index < GetNumEntries() );
    X509_NAME_ENTRY* entry = X509_NAME_get_entry( GetName(), static_cast<int>( index ) );
    char const* field = nullptr;
    if ( entry != nullptr ) {
        int nid = OBJ_obj2nid( X509_NAME_ENTRY_get_object( entry ) );
        if ( nid != NID_undef ) {
            field = OBJ_nid2sn( nid );
        }
    }
    return Owned<CryptoLibraryString*>( new CryptoLibraryString( field == nullptr ? "" : field ) );
}

Range<std::uint8_t const*> OpenSSLX509Name::GetEntryValue( unsigned index ) const {
    KORVEL_ASSERT( index < GetNumEntries() );
    X509_NAME_ENTRY* entry = X509_NAME_get_entry( GetName(), static_cast<int>( index ) );
    if ( entry == nullptr ) {
        return Range<std::uint8_t const*>();
    }
    return ASN1StringAsRange( X509_NAME_ENTRY_get_data( entry ) );
}

void OpenSSLX509Name::AddEntry( std::string const& field, std::string const& value ) {
    AddEntry( FieldToNID( field ), value );
}

void OpenSSLX509Name::SetEntry( std::string const& field, std::string const& value ) {
    SetEntry( FieldToNID( field ), value );
}

void OpenSSLX509Name::SetCommonName( std::string const& value ) {
    SetEntry( NID_commonName, value );
}

void OpenSSLX509Name::AddEntry( int nid, std::string const& value ) {
    // OpenSSL refuses values its string table does not allow for the field (a common name longer
    // than 64 characters, a country that is not two letters); such a name must not pass as set.
    if ( X509_NAME_add_entry_by_NID( GetName(), nid, MBSTRING_UTF8, Bytes( value ),
                                     Narrow<int>( value.size() ), -1, 0 ) != 1 ) {
        throw OpenSSLError( "Failed to add entry to X509_NAME" );
    }
}

void OpenSSLX509Name::SetEntry( int nid, std::string const& value ) {
    int index = X509_NAME_get_index_by_NID( GetName(), nid, -1 );
    if ( index < 0 ) {
        AddEntry( nid, value );
        return;
    }
    X509_NAME_ENTRY* entry = X509_NAME_get_entry( GetName(), index );
    if ( X509_NAME_ENTRY_set_data( entry, MBSTRING_UTF8, Bytes( value ),
                                   Narrow<int>( value.size() ) ) != 1 ) {
        throw OpenSSLError( "Failed to set entry of X509_NAME" );
    }
}

Owned<CryptoLibraryString*> OpenSSLX509Name::MakeString() const {
    char* text = X509_NAME_oneline( GetName(), nullptr, 0 );
    if ( text == nullptr ) {
        throw OpenSSLError( "Failed to format X509_NAME" );
    }
    Owned<CryptoLibraryString*> result( new CryptoLibraryString( std::string( text ) ) );
    OPENSSL_free( text );
    return result;
}

bool OpenSSLX509Name::Equals( CertificateName const& other ) const {
    auto const* name = dynamic_cast<OpenSSLX509Name const*>( &other );
    return name != nullptr && X509_NAME_cmp( GetName(), name->GetName() ) == 0;
}

CertificateName* OpenSSLX509Name::NewClone() const {
    auto* clone = new OpenSSLX509NameOwned();
    try {
        clone->Copy( GetName() );
    } catch ( ... ) {
        delete clone;
        throw;
    }
    return clone;
}

OpenSSLX509NameOwned::OpenSSLX509NameOwned() : m_name( X509_NAME_new() ) {
    if ( m_name == nullptr ) {
        throw OpenSSLError( "Failed to allocate X509_NAME" );
    }
}

OpenSSLX509NameOwned::~OpenSSLX509NameOwned() {
    X509_NAME_free( m_name );
}

void OpenSSLX509NameOwned::Copy( X509_name_st* name ) {
    if ( name == nullptr ) {
        throw NoNameFound();
    }
    X509_NAME* copy = X509_NAME_dup( name );
    if ( copy == nullptr ) {
        throw OpenSSLError( "Failed to duplicate X509_NAME" );
    }
    X509_NAME_free( m_name );
    m_name = copy;
}

void OpenSSLX509NameOwned::Copy( CertificateName const& other ) {
    if ( auto const* name = dynamic_cast<OpenSSLX509Name const*>( &other ) ) {
        X509_NAME* copy = X509_NAME_dup( name->GetName() );
        if ( copy == nullptr ) {
            throw OpenSSLError( "Failed to duplicate X509_NAME" );
        }
        X509_NAME_free( m_name );
        m_name = copy;
        return;
    }
    // Built aside and swapped in, so a refused entry leaves this name as it was.
    OpenSSLX509NameOwned copy;
    for ( unsigned i = 0; i < other.GetNumEntries(); ++i ) {
        Range<std::uint8_t const*> value = other.GetEntryValue( i );
        copy.AddEntry( other.GetEntryField( i )->GetString(),
                       std::string( value.begin(), value.end() ) );
    }
    std::swap( m_name, copy.m_name );
}
