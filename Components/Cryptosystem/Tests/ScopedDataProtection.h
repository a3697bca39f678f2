// ScopedDataProtection.h - real data protection for tests: an OpenSSL cryptosystem installed
// process-wide and the user's key file made in a temporary home folder.

#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "Cryptosystem/CurrentUserKeyEncryptionKey.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Foundation/TempFiles.h"
#include "Runtime/Cryptosystem.h"

// While it lives, HOME names a temporary folder (or the one given) that holds the key file, so
// child processes started meanwhile protect and open values with the same key. Restores the
// previous cryptosystem and HOME when it goes.
class ScopedDataProtection {
public:
    explicit ScopedDataProtection( std::string const& home = "" )
        : m_previous( InstallKorvelCryptosystem( &m_cryptosystem ) ) {
        if ( char const* previousHome = std::getenv( "HOME" ) ) {
            m_previousHome = previousHome;
        }
        std::string folder = home;
        if ( folder.empty() ) {
            m_folder = std::make_unique<ScopedTempDir>();
            folder = m_folder->GetPath().string();
        }
        ::setenv( "HOME", folder.c_str(), 1 );
        CurrentUserKeyEncryptionKey::SetCustomKeyPath( "" );
        CurrentUserKeyEncryptionKey::Init();
    }

    ~ScopedDataProtection() {
        if ( m_previousHome ) {
            ::setenv( "HOME", m_previousHome->c_str(), 1 );
        } else {
            ::unsetenv( "HOME" );
        }
        m_folder.reset();
        InstallKorvelCryptosystem( m_previous );
    }

    ScopedDataProtection( ScopedDataProtection const& ) = delete;
    ScopedDataProtection& operator=( ScopedDataProtection const& ) = delete;

private:
    OpenSSLCryptosystem m_cryptosystem;
    Cryptosystem* m_previous;
    std::optional<std::string> m_previousHome;
    std::unique_ptr<ScopedTempDir> m_folder;
};
