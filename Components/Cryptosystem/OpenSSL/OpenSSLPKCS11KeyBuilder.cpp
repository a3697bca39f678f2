// OpenSSLPKCS11KeyBuilder.cpp - key pairs generated inside a token and loaded through the engine.

#include "Cryptosystem/OpenSSL/OpenSSLPKCS11KeyBuilder.h"

#include <vector>

#include "Cryptosystem/DataProtection.h"
#include "Cryptosystem/OpenSSL/OpenSSLPKCS11Engine.h"
#include "Cryptosystem/PKCS11Module.h"
#include "Cryptosystem/PKCS11URI.h"
#include "Foundation/Assertions.h"
#include "Foundation/Hex.h"
#include "Protobuf/Crypto.pb.h"

namespace {

CK_BBOOL TRUE_VALUE = CK_TRUE;
CK_BBOOL FALSE_VALUE = CK_FALSE;

CK_ATTRIBUTE Attribute( CK_ATTRIBUTE_TYPE type, void* value, CK_ULONG length ) {
    return CK_ATTRIBUTE{ type, value, length };
}

CK_ATTRIBUTE Flag( CK_ATTRIBUTE_TYPE type, bool value ) {
    return Attribute( type, value ? &TRUE_VALUE : &FALSE_VALUE, sizeof( CK_BBOOL ) );
}

void GenerateKeyPair( PKCS11Session& session,
                      CK_MECHANISM_TYPE mechanismType,
                      std::vector<CK_ATTRIBUTE>& publicTemplate,
                      std::vector<CK_ATTRIBUTE>& privateTemplate,
                      CK_FUNCTION_LIST& functions ) {
    CK_MECHANISM mechanism{ mechanismType, nullptr, 0 };
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    PKCS11Module::CheckOK(
        functions.C_GenerateKeyPair( session.GetHandle(), &mechanism, publicTemplate.data(),
                                     publicTemplate.size(), privateTemplate.data(),
                                     privateTemplate.size(), &publicKey, &privateKey ),
        "generating key pair" );
}

}  // namespace

OpenSSLPKCS11KeyBuilder::OpenSSLPKCS11KeyBuilder( OpenSSLPKCS11Engine& engine,
                                                  Crypto::KeyType type,
                                                  std::string const& label )
    : m_engine( engine ),
      m_type( type ),
      m_label( label ),
      m_module( std::make_unique<PKCS11Module>( engine.GetModulePath() ) ) {}

OpenSSLPKCS11KeyBuilder::~OpenSSLPKCS11KeyBuilder() = default;

PKCS11KeyBuilder& OpenSSLPKCS11KeyBuilder::SetKeySize( unsigned bits ) {
    if ( m_type != Crypto::RSA ) {
        throw IllegalKeyParameter();
    }
    m_keySize = bits;
    return *this;
}

PKCS11KeyBuilder& OpenSSLPKCS11KeyBuilder::SetEllipticCurve( Crypto::EllipticCurveName curve ) {
    if ( m_type != Crypto::EC ) {
        throw IllegalKeyParameter();
    }
    m_curve = curve;
    return *this;
}

PKCS11KeyBuilder& OpenSSLPKCS11KeyBuilder::SetPIN( Potential<Range<std::uint8_t const*>> pin ) {
    // The old bytes are wiped when their storage goes, either way.
    if ( pin.Exists() ) {
        m_pin = NewZeroingData( pin.Get() );
    } else {
        m_pin.Clear();
    }
    return *this;
}

PKCS11KeyBuilder& OpenSSLPKCS11KeyBuilder::SetSlotID( Potential<unsigned> slot ) {
    m_slot = slot;
    return *this;
}

PKCS11KeyBuilder& OpenSSLPKCS11KeyBuilder::SetCustomUserType( Potential<unsigned> userType ) {
    m_userType = userType;
    return *this;
}

PKCS11KeyBuilder& OpenSSLPKCS11KeyBuilder::SetIgnoreUninitializedToken( bool ignore ) {
    m_ignoreUninitializedToken = ignore;
    return *this;
}

Owned<PrivateKeyURIPair*, DisposeByDeleting> OpenSSLPKCS11KeyBuilder::Generate() {
    KORVEL_ASSERT( !m_done );
    m_done = true;

    PKCS11Session session( *m_module, m_slot, m_ignoreUninitializedToken );
    session.Login( m_pin, m_userType );
    CK_STATE const state = session.GetSessionInfo().state;
    if ( state != CKS_RW_PUBLIC_SESSION && state != CKS_RW_USER_FUNCTIONS &&
         state != CKS_RW_SO_FUNCTIONS ) {
        throw PKCS11ReadOnlySession();
    }

    ProtectedString const pin =
        m_pin.Exists() ? ProtectedString( m_pin.Get(), DataProtection::GetDefaultProtectorType() )
                       : ProtectedString();

    std::string const baseURI = PKCS11URI::MakeLabelURI( session.GetTokenLabel(), m_label );
    {
        auto prompter = m_engine.GetProtectedStringUI( baseURI, pin );
        OwnedEVP_PKEY existing =
            OpenSSLPKCS11PrivateKey::LoadPKCS11Key( *m_engine.GetEngine(), baseURI, *prompter );
        if ( existing.Get() != nullptr ) {
            throw PKCS11DuplicateKeyName( "A key with label '" + m_label + "' already exists." );
        }
    }

    CK_FUNCTION_LIST& functions = m_module->Functions();
    unsigned char id[4] = {};
    PKCS11Module::CheckOK( functions.C_GenerateRandom( session.GetHandle(), id, sizeof id ),
                           "generating random id" );
    std::string const uri = PKCS11URI::MakeKeyURI( session.GetTokenLabel(), m_label,
                                                   Range<std::uint8_t const*>( id, id + 4 ) );

    void* const label = const_cast<char*>( m_label.data() );
    CK_ULONG const labelLength = m_label.size();
    switch ( m_type ) {
    case Crypto::RSA: {
        if ( !m_keySize.Exists() ) {
            throw MissingRequiredKeyParameter();
        }
        CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE keyType = CKK_RSA;
        CK_ULONG bits = m_keySize.Get();
        CK_BYTE exponent[] = { 0x01, 0x00, 0x01 };
        std::vector<CK_ATTRIBUTE> publicTemplate{
            Attribute( CKA_CLASS, &publicClass, sizeof publicClass ),
            Attribute( CKA_KEY_TYPE, &keyType, sizeof keyType ),
            Attribute( CKA_MODULUS_BITS, &bits, sizeof bits ),
            Attribute( CKA_PUBLIC_EXPONENT, exponent, sizeof exponent ),
            Attribute( CKA_ID, id, sizeof id ),
            Attribute( CKA_LABEL, label, labelLength ),
            Flag( CKA_TOKEN, true ),
            Flag( CKA_ENCRYPT, true ),
            Flag( CKA_VERIFY, true ),
            Flag( CKA_WRAP, true ),
            Flag( CKA_PRIVATE, false ),
        };
        std::vector<CK_ATTRIBUTE> privateTemplate{
            Attribute( CKA_CLASS, &privateClass, sizeof privateClass ),
            Attribute( CKA_KEY_TYPE, &keyType, sizeof keyType ),
            Attribute( CKA_ID, id, sizeof id ),
            Attribute( CKA_LABEL, label, labelLength ),
            Flag( CKA_TOKEN, true ),
            Flag( CKA_DECRYPT, true ),
            Flag( CKA_SIGN, true ),
            Flag( CKA_UNWRAP, true ),
            Flag( CKA_EXTRACTABLE, false ),
            Flag( CKA_MODIFIABLE, false ),
            Flag( CKA_PRIVATE, true ),
            Flag( CKA_SENSITIVE, true ),
        };
        GenerateKeyPair( session, CKM_RSA_PKCS_KEY_PAIR_GEN, publicTemplate, privateTemplate,
                         functions );
        break;
    }
    case Crypto::EC: {
        if ( !m_curve.Exists() ) {
            throw MissingRequiredKeyParameter();
        }
        std::vector<unsigned char> parameters;
        switch ( m_curve.Get() ) {
        case Crypto::SECP521R1:
            parameters = HexDecode( std::string( "06052B81040023" ) );
            break;
        case Crypto::PRIME256V1:
            parameters = HexDecode( std::string( "06082A8648CE3D030107" ) );
            break;
        default:
            throw IllegalKeyParameter();
        }
        std::vector<CK_ATTRIBUTE> publicTemplate{
            Attribute( CKA_ID, id, sizeof id ),
            Attribute( CKA_LABEL, label, labelLength ),
            Flag( CKA_TOKEN, true ),
            Flag( CKA_VERIFY, true ),
            Attribute( CKA_EC_PARAMS, parameters.data(), parameters.size() ),
            Flag( CKA_PRIVATE, false ),
        };
        std::vector<CK_ATTRIBUTE> privateTemplate{
            Attribute( CKA_ID, id, sizeof id ),
            Attribute( CKA_LABEL, label, labelLength ),
            Flag( CKA_TOKEN, true ),
            Flag( CKA_PRIVATE, true ),
            Flag( CKA_SENSITIVE, true ),
            Flag( CKA_SIGN, true ),
            Flag( CKA_EXTRACTABLE, false ),
            Flag( CKA_MODIFIABLE, false ),
        };
        GenerateKeyPair( session, CKM_EC_KEY_PAIR_GEN, publicTemplate, privateTemplate, functions );
        break;
    }
    default:
        throw UnknownKeyType();
    }

    auto key = std::make_unique<OpenSSLPKCS11PrivateKey>( m_engine, uri, pin );
    return Owned<PrivateKeyURIPair*, DisposeByDeleting>(
        new OpenSSLPKCS11PrivateKeyURIPair( std::move( key ), uri ) );
}
