// ProtectedString.h - secrets held in protected form, their data protector seam and blob format.

#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Cryptosystem/ZeroingStorage.h"
#include "Foundation/Exceptions.h"

using ZeroingBytes = ZeroingData;

inline void ZeroString( std::string& text ) {
    SafeZeroMemory( text );
}

// Raised while no data protection is available: a secret is never kept in the clear instead.
class DataProtectionUnavailable : public DetailedException {
public:
    DataProtectionUnavailable()
        : DetailedException(
              "DataProtectionUnavailable: no data protector is installed, protected values cannot "
              "be made or read" ) {}
};

namespace DataProtection {

enum class ProtectorType : int { None = 0, User = 1, Machine = 2, Symmetric = 3 };

inline ProtectorType GetDefaultProtectorType() {
    return ProtectorType::Symmetric;
}

// Encrypts and decrypts secrets; the cryptography subsystem provides the real ones.
class DataProtector {
public:
    virtual ~DataProtector() = default;
    virtual ZeroingBytes Protect( std::string const& clearText ) const = 0;
    virtual ZeroingBasicString<char> Unprotect( ZeroingBytes const& protectedBytes ) const = 0;
};

// Turns protected data into the stored blob and back.
class BlobCodec {
public:
    virtual ~BlobCodec() = default;
    virtual std::string MakeBlob( ProtectorType type,
                                  ZeroingBytes const& protectedBytes ) const = 0;
    // Gives the type and protected bytes held by the blob; throws when they cannot be used.
    virtual std::pair<ProtectorType, ZeroingBytes> LoadBlob( std::string const& blob ) const = 0;
};

struct Services {
    std::shared_ptr<DataProtector const> protector;
    std::shared_ptr<BlobCodec const> codec;
};

inline std::mutex& ServicesMutex() {
    static std::mutex mutex;
    return mutex;
}

inline Services& InstalledServices() {
    static Services services;
    return services;
}

// Installs the process's protector and blob codec; returns the previous ones.
inline Services InstallServices( Services services ) {
    std::lock_guard<std::mutex> guard( ServicesMutex() );
    std::swap( InstalledServices(), services );
    return services;
}

inline Services GetServices() {
    std::lock_guard<std::mutex> guard( ServicesMutex() );
    return InstalledServices();
}

inline std::shared_ptr<DataProtector const> GetProtector( ProtectorType ) {
    std::shared_ptr<DataProtector const> protector = GetServices().protector;
    if ( !protector ) {
        throw DataProtectionUnavailable();
    }
    return protector;
}

}  // namespace DataProtection

// Encrypted bytes with the protector type and the protector that made them.
class ProtectedData {
public:
    ProtectedData() = default;

    ProtectedData( DataProtection::ProtectorType type,
                   ZeroingBytes bytes,
                   std::shared_ptr<DataProtection::DataProtector const> protector )
        : m_type( type ), m_bytes( std::move( bytes ) ), m_protector( std::move( protector ) ) {}

    ZeroingBytes const& GetProtectedBytes() const { return m_bytes; }

    DataProtection::ProtectorType GetProtectorType() const { return m_type; }

    std::shared_ptr<DataProtection::DataProtector const> const& GetProtector() const {
        return m_protector;
    }

private:
    DataProtection::ProtectorType m_type = DataProtection::ProtectorType::None;
    ZeroingBytes m_bytes;
    std::shared_ptr<DataProtection::DataProtector const> m_protector;
};

// A secret string kept encrypted; its clear text is decrypted on demand and zeroed when freed.
class ProtectedString {
public:
    // Empty clear text; nothing to protect, so no protector is needed until it is read.
    ProtectedString() = default;

    // Protects the bytes of text, then overwrites text with zeros.
    ProtectedString( std::string& text, DataProtection::ProtectorType type ) {
        std::shared_ptr<DataProtection::DataProtector const> protector =
            DataProtection::GetProtector( type );
        ZeroingBytes bytes = protector->Protect( text );
        ZeroString( text );
        m_data = ProtectedData( type, std::move( bytes ), std::move( protector ) );
    }

    explicit ProtectedString( ProtectedData data ) : m_data( std::move( data ) ) {}

    ZeroingBasicString<char> const& GetUnsafeString() const {
        if ( !m_clear ) {
            if ( !m_data.GetProtector() ) {
                if ( m_data.GetProtectedBytes().empty() ) {
                    m_clear = std::make_shared<ZeroingBasicString<char>>();
                    return *m_clear;
                }
                throw DataProtectionUnavailable();
            }
            m_clear = std::make_shared<ZeroingBasicString<char>>(
                m_data.GetProtector()->Unprotect( m_data.GetProtectedBytes() ) );
        }
        return *m_clear;
    }

    void ReleaseUnsafeString() const { m_clear.reset(); }

    ProtectedData const& GetProtectedData() const { return m_data; }

    ProtectedString( ProtectedString const& other )
        : m_data( other.m_data ),
          m_clear( other.m_clear ? std::make_shared<ZeroingBasicString<char>>( *other.m_clear )
                                 : nullptr ) {}

    ProtectedString& operator=( ProtectedString const& other ) {
        if ( this != &other ) {
            ProtectedString copy( other );
            m_data = std::move( copy.m_data );
            m_clear = std::move( copy.m_clear );
        }
        return *this;
    }

private:
    ProtectedData m_data;
    mutable std::shared_ptr<ZeroingBasicString<char>> m_clear;
};

namespace DataProtectionSerialization {

inline std::shared_ptr<DataProtection::BlobCodec const> GetCodec() {
    std::shared_ptr<DataProtection::BlobCodec const> codec = DataProtection::GetServices().codec;
    if ( !codec ) {
        throw DataProtectionUnavailable();
    }
    return codec;
}

inline std::string MakeSerializedBlob( ProtectedString const& value ) {
    ProtectedData const& data = value.GetProtectedData();
    return GetCodec()->MakeBlob( data.GetProtectorType(), data.GetProtectedBytes() );
}

inline ProtectedString LoadSerializedBlobAsString( std::string const& blob ) {
    auto [type, bytes] = GetCodec()->LoadBlob( blob );
    return ProtectedString(
        ProtectedData( type, std::move( bytes ), DataProtection::GetProtector( type ) ) );
}

}  // namespace DataProtectionSerialization
