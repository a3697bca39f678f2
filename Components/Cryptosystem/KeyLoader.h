// KeyLoader.h - where a key comes from (a file, perhaps with a password file, or a PKCS#11 token)
// and the loader that reads keys from there.

#pragma once

#include <cstdint>
#include <string>

#include "Cryptosystem/ProtectedString.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Mutex.h"

class PrivateKey;
class PublicKey;
class ThreadModel;

// The description of one key: a file path or a "pkcs11:" URI, and the file's password or the
// token's PIN, kept protected.
class KeyLoadSpec {
public:
    enum KeyType : std::uint32_t { File = 0, HSM = 1 };

    // HSM for a location that begins with "pkcs11:" (exact case), File otherwise.
    static KeyType ParseKeyType( std::string const& location );

    // The password is read from the password file, which holds it as a protected blob; an empty
    // path gives no password. A file that cannot be read or holds no valid blob throws a
    // DetailedException "Error reading private key password file: <path> - <cause>".
    KeyLoadSpec( std::string const& location, std::string const& passwordFile );
    KeyLoadSpec( std::string const& location, KeyType type, std::string const& passwordFile );
    KeyLoadSpec( std::string const& location, KeyType type, ProtectedString const& password );
    KeyLoadSpec( std::string const& location, ProtectedString const& password );

    std::string const& GetLocation() const { return m_location; }

    KeyType GetType() const { return m_type; }

    ProtectedString const& GetPassword() const { return m_password; }

    // "file", "HSM" or "<Unknown>".
    static char const* TypeText( KeyType type );

private:
    class KeyLoadSpecFailure : public DetailedException {
    public:
        using DetailedException::DetailedException;
    };

    static ProtectedString ReadPasswordFile( std::string const& path );

    std::string m_location;
    KeyType m_type;
    ProtectedString m_password;
};

// Loads the keys a component names, from files or, through the PKCS#11 engine, from a token.
// The engine is made once, on the first token key, under the loader's lock; key loads themselves
// run without the lock and may come from several threads once the engine exists. Paths and the
// user type are set before keys are loaded.
class KeyLoader {
public:
    class KeyLoadFailed : public DetailedException {
    public:
        using DetailedException::DetailedException;
    };

    class KeyLoaderMisconfiguration : public DetailedException {
    public:
        using DetailedException::DetailedException;
    };

    // The engine path starts as the base folder followed by "/pkcs11.so"; the module path empty.
    KeyLoader( ThreadModel& threadModel, std::string const& baseFolder );
    virtual ~KeyLoader();

    KeyLoader( KeyLoader const& ) = delete;
    KeyLoader& operator=( KeyLoader const& ) = delete;

    // None for an empty location. Every failure becomes KeyLoadFailed "Unable to read private
    // key from <type text> with path <location> - <cause>".
    virtual Owned<PrivateKey*> LoadKey( KeyLoadSpec const& spec );
    // As LoadKey, with "Unable to read public key from ".
    Owned<PublicKey*> LoadPublicKey( KeyLoadSpec const& spec );

    std::string GetPKCS11EnginePath() const;
    void SetPKCS11EnginePath( std::string const& path );
    std::string GetPKCS11ModulePath() const;
    void SetPKCS11ModulePath( std::string const& path );
    // A custom PKCS#11 user type for the engine, or none.
    void SetPKCS11UserType( bool enabled, std::uint32_t userType );

    // Makes the engine unless it exists: KeyLoaderMisconfiguration without a module or engine
    // path, KeyLoadFailed when the cryptosystem cannot make it.
    void MaybeInitPKCS11();
    Engine& GetEngine();

private:
    std::string const m_baseFolder;
    Owned<Mutex*, DisposeByDeleting> m_lock;
    std::string m_enginePath;
    std::string m_modulePath;
    bool m_userTypeFlag = false;
    std::uint32_t m_userType = 0;
    Owned<Engine*, DisposeByDeleting> m_pkcs11Engine;
};
