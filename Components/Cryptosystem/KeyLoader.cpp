// KeyLoader.cpp - key descriptions with their password files, and loading keys from files and
// PKCS#11 tokens.

#include "Cryptosystem/KeyLoader.h"

#include "Cryptosystem/DataProtectionSerialization.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLPKCS11Engine.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringUtilities.h"
#include "Foundation/TypeToString.h"
#include "Foundation/UnixFileSource.h"
#include "Runtime/ThreadModel.h"

namespace {

// An opened copy of a password, wiped when it goes, whichever way that is.
class OpenedPassword {
public:
    explicit OpenedPassword( ProtectedString const& password ) : m_copy( password ) {}

    ~OpenedPassword() { m_copy.ReleaseUnsafeString(); }

    OpenedPassword( OpenedPassword const& ) = delete;
    OpenedPassword& operator=( OpenedPassword const& ) = delete;

    // The characters without the terminator.
    Range<std::uint8_t const*> Characters() const {
        ZeroingBasicString<char> const& text = m_copy.GetUnsafeString();
        auto const* begin = reinterpret_cast<std::uint8_t const*>( text.c_str() );
        return Range<std::uint8_t const*>( begin, begin + text.size() );
    }

private:
    ProtectedString m_copy;
};

std::string UnknownKeyTypeText( KeyLoadSpec::KeyType type ) {
    return "Unknown key type: " + TypeToString<KeyLoadSpec::KeyType>( type, "<Unknown>" );
}

}  // namespace

KeyLoadSpec::KeyType KeyLoadSpec::ParseKeyType( std::string const& location ) {
    return location.rfind( "pkcs11:", 0 ) == 0 ? HSM : File;
}

char const* KeyLoadSpec::TypeText( KeyType type ) {
    switch ( type ) {
    case File:
        return "file";
    case HSM:
        return "HSM";
    }
    return "<Unknown>";
}

ProtectedString KeyLoadSpec::ReadPasswordFile( std::string const& path ) {
    if ( path.empty() ) {
        return ProtectedString();
    }
    try {
        return DataProtectionSerialization::LoadSerializedBlobAsString( FileToString( path ) );
    } catch ( ... ) {
        std::string text =
            "Error reading private key password file: " + path + " - " + WhatOfCaughtException();
        KORVEL_LOG( 0, text );
        throw KeyLoadSpecFailure( text );
    }
}

KeyLoadSpec::KeyLoadSpec( std::string const& location, std::string const& passwordFile )
    : KeyLoadSpec( location, ParseKeyType( location ), passwordFile ) {}

KeyLoadSpec::KeyLoadSpec( std::string const& location,
                          KeyType type,
                          std::string const& passwordFile )
    : m_location( location ), m_type( type ), m_password( ReadPasswordFile( passwordFile ) ) {}

KeyLoadSpec::KeyLoadSpec( std::string const& location,
                          KeyType type,
                          ProtectedString const& password )
    : m_location( location ), m_type( type ), m_password( password ) {}

KeyLoadSpec::KeyLoadSpec( std::string const& location, ProtectedString const& password )
    : KeyLoadSpec( location, ParseKeyType( location ), password ) {}

KeyLoader::KeyLoader( ThreadModel& threadModel, std::string const& baseFolder )
    : m_baseFolder( baseFolder ),
      m_lock( threadModel.NewMutex( false ) ),
      m_enginePath( PKCS11EngineUtil::GetDefaultEnginePath( baseFolder ) ) {}

KeyLoader::~KeyLoader() = default;

std::string KeyLoader::GetPKCS11EnginePath() const {
    MutexLock lock = LockMutex( *m_lock );
    return m_enginePath;
}

void KeyLoader::SetPKCS11EnginePath( std::string const& path ) {
    MutexLock lock = LockMutex( *m_lock );
    m_enginePath = path;
}

std::string KeyLoader::GetPKCS11ModulePath() const {
    MutexLock lock = LockMutex( *m_lock );
    return m_modulePath;
}

void KeyLoader::SetPKCS11ModulePath( std::string const& path ) {
    MutexLock lock = LockMutex( *m_lock );
    m_modulePath = path;
}

void KeyLoader::SetPKCS11UserType( bool enabled, std::uint32_t userType ) {
    MutexLock lock = LockMutex( *m_lock );
    m_userTypeFlag = enabled;
    m_userType = enabled ? userType : 0;
}

void KeyLoader::MaybeInitPKCS11() {
    KORVEL_LOG( 80, "Starting PKCS11 initialization" );
    // The paths are read under the lock as well, so that a setter on another thread cannot tear
    // them while they are checked.
    MutexLock lock = LockMutex( *m_lock );
    auto require = []( std::string const& path, char const* missing ) {
        if ( path.empty() ) {
            KORVEL_LOG( 0, "Aborting PKCS11 initialization, " << missing );
            throw KeyLoaderMisconfiguration( missing );
        }
    };
    require( m_modulePath, "HSMModulePath must be configured to use HSM" );
    require( m_enginePath, "HSMEnginePath must be configured to use HSM" );
    if ( m_pkcs11Engine.Get() != nullptr ) {
        KORVEL_LOG( 80, "PKCS11 initialization previously completed." );
        return;
    }
    EngineParameters parameters{ { "ENGINE_PATH", m_enginePath }, { "MODULE_PATH", m_modulePath } };
    if ( m_userTypeFlag ) {
        parameters["USER_TYPE"] = std::to_string( m_userType );
    }
    Owned<Engine*, DisposeByDeleting> engine;
    try {
        engine = KorvelCryptosystem()->CreateEngine( "ENGINE_PKCS11", parameters );
    } catch ( ... ) {
        std::string text = "Unable to initialize PKCS11 engine: " + WhatOfCaughtException();
        KORVEL_LOG( 0, text );
        throw KeyLoadFailed( text );
    }
    if ( engine.Get() == nullptr ) {
        KORVEL_LOG( 0, "Aborting PKCS11 initialization, failed to create PKCS11 engine." );
        throw KeyLoadFailed( "Error initializing HSM support" );
    }
    m_pkcs11Engine = std::move( engine );
    KORVEL_LOG( 40, "Successfully completed PKCS11 initialization." );
}

Engine& KeyLoader::GetEngine() {
    MaybeInitPKCS11();
    return *m_pkcs11Engine;
}

Owned<PrivateKey*> KeyLoader::LoadKey( KeyLoadSpec const& spec ) {
    std::string const& location = spec.GetLocation();
    if ( location.empty() ) {
        return Owned<PrivateKey*>();
    }
    try {
        OpenedPassword password( spec.GetPassword() );
        switch ( spec.GetType() ) {
        case KeyLoadSpec::File: {
            KORVEL_LOG( 40, "Loading private key from disk with path: " << location );
            // The key bytes go from the file straight into zeroing storage.
            UnixFileSource source( location );
            return Owned<PrivateKey*>(
                KorvelCryptosystem()->NewPrivateKey( source, password.Characters() ) );
        }
        case KeyLoadSpec::HSM: {
            KORVEL_LOG( 40, "Loading PKCS11 private key with URI: " << location );
            MaybeInitPKCS11();
            KORVEL_ASSERT( m_pkcs11Engine.Get() != NULL );
            return Owned<PrivateKey*>( KorvelCryptosystem()->NewPrivateKeyFromPKCS11(
                location, password.Characters(), *m_pkcs11Engine ) );
        }
        }
        throw KeyLoadFailed( UnknownKeyTypeText( spec.GetType() ) );
    } catch ( ... ) {
        throw KeyLoadFailed( std::string( "Unable to read private key from " ) +
                             KeyLoadSpec::TypeText( spec.GetType() ) + " with path " + location +
                             " - " + WhatOfCaughtException() );
    }
}

Owned<PublicKey*> KeyLoader::LoadPublicKey( KeyLoadSpec const& spec ) {
    std::string const& location = spec.GetLocation();
    if ( location.empty() ) {
        return Owned<PublicKey*>();
    }
    try {
        switch ( spec.GetType() ) {
        case KeyLoadSpec::File: {
            KORVEL_LOG( 40, "Loading public key from disk with path: " << location );
            UnixFileSource source( location );
            return Owned<PublicKey*>( KorvelCryptosystem()->NewPublicKey( source ) );
        }
        case KeyLoadSpec::HSM: {
            KORVEL_LOG( 40, "Loading PKCS11 public key with URI: " << location );
            OpenedPassword pin( spec.GetPassword() );
            MaybeInitPKCS11();
            KORVEL_ASSERT( m_pkcs11Engine.Get() != NULL );
            return Owned<PublicKey*>( KorvelCryptosystem()->NewPublicKeyFromPKCS11(
                location, pin.Characters(), *m_pkcs11Engine ) );
        }
        }
        throw KeyLoadFailed( UnknownKeyTypeText( spec.GetType() ) );
    } catch ( ... ) {
        throw KeyLoadFailed( std::string( "Unable to read public key from " ) +
                             KeyLoadSpec::TypeText( spec.GetType() ) + " with path " + location +
                             " - " + WhatOfCaughtException() );
    }
}
