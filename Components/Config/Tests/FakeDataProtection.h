// FakeDataProtection.h - a reversible stand-in data protector and blob codec for settings tests.

#pragma once

#include <memory>
#include <string>

#include "Cryptosystem/ProtectedString.h"
#include "Foundation/Exceptions.h"

namespace SettingsTest {

// Scrambles bytes so a test can tell a protected value from clear text; no secrecy intended.
class FakeProtector : public DataProtection::DataProtector {
public:
    ZeroingBytes Protect( std::string const& clearText ) const override {
        ZeroingBytes bytes{ 'P', 'R' };
        for ( char c : clearText ) {
            bytes.push_back( static_cast<unsigned char>( c ) ^ 0xA5 );
        }
        return bytes;
    }

    ZeroingBasicString<char> Unprotect( ZeroingBytes const& bytes ) const override {
        if ( bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != 'R' ) {
            throw DetailedException( "FakeProtector: not protected by me" );
        }
        ZeroingBasicString<char> clear;
        for ( std::size_t i = 2; i < bytes.size(); ++i ) {
            clear.push_back( static_cast<char>( bytes[i] ^ 0xA5 ) );
        }
        return clear;
    }
};

class FakeCodec : public DataProtection::BlobCodec {
public:
    std::string MakeBlob( DataProtection::ProtectorType type,
                          ZeroingBytes const& bytes ) const override {
        static char const digits[] = "0123456789abcdef";
        std::string blob = "fake" + std::to_string( static_cast<int>( type ) ) + ":";
        for ( unsigned char b : bytes ) {
            blob += digits[b >> 4];
            blob += digits[b & 15];
        }
        return blob;
    }

    std::pair<DataProtection::ProtectorType, ZeroingBytes> LoadBlob(
        std::string const& blob ) const override {
        if ( blob.size() < 6 || blob.compare( 0, 4, "fake" ) != 0 || blob[5] != ':' ) {
            throw DetailedException( "FakeCodec: unknown blob" );
        }
        ZeroingBytes bytes;
        for ( std::size_t i = 6; i + 1 < blob.size(); i += 2 ) {
            bytes.push_back(
                static_cast<unsigned char>( std::stoi( blob.substr( i, 2 ), nullptr, 16 ) ) );
        }
        return { static_cast<DataProtection::ProtectorType>( blob[4] - '0' ), bytes };
    }
};

// Installs the fake protector and codec for the life of the object.
class ScopedFakeProtection {
public:
    ScopedFakeProtection()
        : m_previous( DataProtection::InstallServices(
              { std::make_shared<FakeProtector>(), std::make_shared<FakeCodec>() } ) ) {}

    ~ScopedFakeProtection() { DataProtection::InstallServices( m_previous ); }

private:
    DataProtection::Services m_previous;
};

inline ProtectedString Protect( std::string text ) {
    return ProtectedString( text, DataProtection::GetDefaultProtectorType() );
}

}  // namespace SettingsTest
