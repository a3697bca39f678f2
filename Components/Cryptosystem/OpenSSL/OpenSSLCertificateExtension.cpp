// OpenSSLCertificateExtension.cpp - certificate extensions over OpenSSL's X509_EXTENSION.

#include "Cryptosystem/OpenSSL/OpenSSLCertificateExtension.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"
#include "Cryptosystem/OpenSSL/OpenSSLASN1BasicConstraints.h"
#include "Cryptosystem/OpenSSL/OpenSSLASN1BitString.h"
#include "Cryptosystem/OpenSSL/OpenSSLBIO.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Foundation/StringSink.h"

namespace {

ASN1_OBJECT* ObjectOf( X509_EXTENSION* extension ) {
    ASN1_OBJECT* object = extension == nullptr ? nullptr : X509_EXTENSION_get_object( extension );
    if ( object == nullptr ) {
        throw OpenSSLCertificateExtension::InvalidExtensionFound();
    }
    return object;
}

// The label under which a general name shows in a subject alternative name, or null for the
// kinds that are not shown.
char const* LabelOf( GENERAL_NAME const* name, ASN1_STRING const** value ) {
    switch ( name->type ) {
    case GEN_EMAIL:
        *value = name->d.rfc822Name;
        return "Email: ";
    case GEN_DNS:
        *value = name->d.dNSName;
        return "DNS: ";
    case GEN_URI:
        *value = name->d.uniformResourceIdentifier;
        return "URI: ";
    case GEN_OTHERNAME: {
        OTHERNAME const* other = name->d.otherName;
        if ( other == nullptr || OBJ_obj2nid( other->type_id ) != NID_ms_upn ||
             other->value == nullptr ) {
            return nullptr;
        }
        switch ( other->value->type ) {
        case V_ASN1_BOOLEAN:
        case V_ASN1_NULL:
        case V_ASN1_OBJECT:
            return nullptr;
        default:
            *value = other->value->value.asn1_string;
            return "Other Name: ";
        }
    }
    default:
        return nullptr;
    }
}

std::string SubjectAlternativeNameText( Range<std::uint8_t const*> der ) {
    unsigned char const* cursor = der.begin();
    GENERAL_NAMES* names = d2i_GENERAL_NAMES( nullptr, &cursor, static_cast<long>( der.size() ) );
    if ( names == nullptr ) {
        ERR_clear_error();
        return std::string();
    }
    Owned<GENERAL_NAMES*, DisposeByGENERAL_NAMES_free> owner( names );
    std::string text;
    for ( int i = 0; i < sk_GENERAL_NAME_num( names ); ++i ) {
        ASN1_STRING const* value = nullptr;
        char const* label = LabelOf( sk_GENERAL_NAME_value( names, i ), &value );
        if ( label == nullptr || value == nullptr || ASN1_STRING_length( value ) <= 0 ) {
            continue;
        }
        if ( !text.empty() ) {
            text += ", ";
        }
        text += label;
        text.append( reinterpret_cast<char const*>( ASN1_STRING_get0_data( value ) ),
                     static_cast<std::size_t>( ASN1_STRING_length( value ) ) );
    }
    return text;
}

}  // namespace

int OpenSSLCertificateExtension::GetNID() const {
    return OBJ_obj2nid( ObjectOf( GetExtension() ) );
}

Owned<CryptoLibraryString*> OpenSSLCertificateExtension::GetName() const {
    ASN1_OBJECT* object = ObjectOf( GetExtension() );
    std::string name;
    int nid = OBJ_obj2nid( object );
    char const* longName = nid == NID_undef ? nullptr : OBJ_nid2ln( nid );
    if ( longName != nullptr ) {
        name = longName;
    } else {
        char buffer[1024];
        int length = OBJ_obj2txt( buffer, sizeof( buffer ), object, 1 );
        if ( length > 0 ) {
            name.assign( buffer, std::min<std::size_t>( static_cast<std::size_t>( length ),
                                                        sizeof( buffer ) - 1 ) );
        }
    }
    if ( name.empty() ) {
        throw InvalidExtensionName( "Empty extension name not allowed" );
    }
    return Owned<CryptoLibraryString*>( new CryptoLibraryString( name ) );
}

void OpenSSLCertificateExtension::SetName( std::string const& name ) {
    int nid = OBJ_txt2nid( name.c_str() );
    if ( nid == NID_undef ) {
        // A name OpenSSL does not know queues a lookup error; the exception says it all.
        ERR_clear_error();
        throw InvalidExtensionName( "No NID found for name '" + name + "'" );
    }
    ASN1_OBJECT* object = OBJ_nid2obj( nid );
    if ( object == nullptr ) {
        throw OpenSSLError( "Failed to look up object for NID " + std::to_string( nid ) );
    }
    if ( X509_EXTENSION_set_object( GetExtension(), object ) != 1 ) {
        throw OpenSSLError( "Failed to set extension name to '" + name + "'" );
    }
}

Range<std::uint8_t const*> OpenSSLCertificateExtension::GetEncodedValue() const {
    X509_EXTENSION* extension = GetExtension();
    if ( extension == nullptr ) {
        return Range<std::uint8_t const*>();
    }
    return ASN1StringAsRange( X509_EXTENSION_get_data( extension ) );
}

void OpenSSLCertificateExtension::SetEncodedValue( Range<std::uint8_t const*> value ) {
    auto octets = NewASN1OctetString( value );
    if ( X509_EXTENSION_set_data( GetExtension(), octets.Get() ) != 1 ) {
        throw OpenSSLError( "Failed to set extension data" );
    }
}

void OpenSSLCertificateExtension::SetValue( ASN1Object const& object ) {
    Owned<CryptoLibraryString*> encoded = object.Encode();
    if ( encoded.Get() == nullptr || encoded->GetString().empty() ) {
        throw FailedToEncodeASN1Object();
    }
    std::string const& bytes = encoded->GetString();
    auto begin = reinterpret_cast<std::uint8_t const*>( bytes.data() );
    SetEncodedValue( Range<std::uint8_t const*>( begin, begin + bytes.size() ) );
}

Owned<ASN1BitString*> OpenSSLCertificateExtension::DecodeAsBitString() const {
    return Owned<ASN1BitString*>( new OpenSSLASN1BitString( GetEncodedValue() ) );
}

Owned<ASN1BasicConstraints*> OpenSSLCertificateExtension::DecodeAsBasicConstraints() const {
    return Owned<ASN1BasicConstraints*>( new OpenSSLASN1BasicConstraints( GetEncodedValue() ) );
}

bool OpenSSLCertificateExtension::IsCritical() const {
    return X509_EXTENSION_get_critical( GetExtension() ) == 1;
}

void OpenSSLCertificateExtension::SetIsCritical( bool critical ) {
    if ( X509_EXTENSION_set_critical( GetExtension(), critical ? 1 : 0 ) != 1 ) {
        throw OpenSSLError( "Failed to set extension criticality" );
    }
}

Owned<CryptoLibraryString*> OpenSSLCertificateExtension::MakeStringValue() const {
    if ( GetNID() == NID_subject_alt_name ) {
        return Owned<CryptoLibraryString*>(
            new CryptoLibraryString( SubjectAlternativeNameText( GetEncodedValue() ) ) );
    }
    auto bio = NewBIO( BIO_s_mem() );
    if ( X509V3_EXT_print( bio.Get(), GetExtension(), 0, 0 ) != 1 ) {
        // Printing may have written part of a text and queued errors before giving up.
        ERR_clear_error();
        BIO_reset( bio.Get() );
        ASN1_STRING_print( bio.Get(), X509_EXTENSION_get_data( GetExtension() ) );
    }
    StringSink sink;
    WriteBIO( bio.Get(), sink );
    return Owned<CryptoLibraryString*>( new CryptoLibraryString( sink.GetString() ) );
}

OpenSSLCertificateExtensionOwned::OpenSSLCertificateExtensionOwned( std::string const& name )
    : m_extension( X509_EXTENSION_new() ) {
    if ( m_extension == nullptr ) {
        throw OpenSSLError( "Allocating new X509 Extension" );
    }
    try {
        SetName( name );
    } catch ( ... ) {
        X509_EXTENSION_free( m_extension );
        throw;
    }
}

OpenSSLCertificateExtensionOwned::~OpenSSLCertificateExtensionOwned() {
    X509_EXTENSION_free( m_extension );
}

void OpenSSLCertificateExtensionOwned::Copy( X509_EXTENSION* extension ) {
    if ( extension == nullptr ) {
        throw NoExtensionFound();
    }
    X509_EXTENSION* copy = X509_EXTENSION_dup( extension );
    if ( copy == nullptr ) {
        throw OpenSSLError( "Duplicating X509 Extension" );
    }
    X509_EXTENSION_free( m_extension );
    m_extension = copy;
}
