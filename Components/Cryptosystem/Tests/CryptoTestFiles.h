// CryptoTestFiles.h - a temporary folder for key and log files, and keys made by the openssl
// command for the tests.

#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Runtime/Cryptosystem.h"

// A folder of its own, removed with its files at the end.
class CryptoTestFolder {
public:
    CryptoTestFolder() {
        char pattern[] = "/tmp/korvel-crypto-XXXXXX";
        char* made = mkdtemp( pattern );
        if ( made == nullptr ) {
            throw std::runtime_error( "mkdtemp failed" );
        }
        m_path = made;
    }

    ~CryptoTestFolder() { Run( "rm -rf '" + m_path + "'" ); }

    CryptoTestFolder( CryptoTestFolder const& ) = delete;
    CryptoTestFolder& operator=( CryptoTestFolder const& ) = delete;

    std::string Path( std::string const& name ) const { return m_path + "/" + name; }

    // Runs a shell command in the folder; fails the test when it fails.
    void Shell( std::string const& command ) const {
        ASSERT_EQ( 0, Run( "cd '" + m_path + "' && ( " + command + " ) >/dev/null 2>&1" ) )
            << command;
    }

    std::string Read( std::string const& name ) const {
        std::ifstream in( Path( name ), std::ios::binary );
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void Write( std::string const& name, std::string const& content ) const {
        std::ofstream out( Path( name ), std::ios::binary );
        out << content;
    }

    bool Exists( std::string const& name ) const { return std::ifstream( Path( name ) ).good(); }

private:
    static int Run( std::string const& command ) { return std::system( command.c_str() ); }

    std::string m_path;
};

// Restores the process-wide cryptosystem that was installed before.
class RestoreProcessCryptosystem {
public:
    RestoreProcessCryptosystem() : m_previous( InstallKorvelCryptosystem( nullptr ) ) {
        InstallKorvelCryptosystem( m_previous );
    }

    ~RestoreProcessCryptosystem() { InstallKorvelCryptosystem( m_previous ); }

private:
    Cryptosystem* m_previous;
};
