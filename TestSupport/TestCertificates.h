// TestCertificates.h - certificates and keys made by the openssl command in a temporary folder,
// shared by the tests of certificates and of what describes them.

#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Foundation/OctetRangeSource.h"

// A folder of test material made once per process: a CA root, an intermediate CA under it, a
// leaf under that, a self-signed certificate that is no CA ("other") and a version 1
// certificate without extensions ("bare"); EC P-256 keys, SHA-256 signatures.
class TestCertificates {
public:
    static TestCertificates const& Get() {
        static TestCertificates const instance;
        return instance;
    }

    ~TestCertificates() {
        std::error_code ignored;
        std::filesystem::remove_all( m_folder, ignored );
    }

    std::string const& Folder() const { return m_folder; }

    std::string Path( std::string const& name ) const { return m_folder + "/" + name; }

    std::string Read( std::string const& name ) const {
        std::ifstream in( Path( name ), std::ios::binary );
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs a shell command in the folder; throws when it fails.
    void Run( std::string const& command ) const {
        std::string line = "cd '" + m_folder + "' && " + command + " >/dev/null 2>&1";
        if ( std::system( line.c_str() ) != 0 ) {
            throw std::runtime_error( "failed: " + command );
        }
    }

    // The standard output of a shell command run in the folder; throws when it fails.
    std::string Output( std::string const& command ) const {
        std::string line = "cd '" + m_folder + "' && " + command;
        FILE* pipe = popen( line.c_str(), "r" );
        if ( pipe == nullptr ) {
            throw std::runtime_error( "failed: " + command );
        }
        std::string output;
        char buffer[4096];
        while ( std::size_t got = fread( buffer, 1, sizeof( buffer ), pipe ) ) {
            output.append( buffer, got );
        }
        if ( pclose( pipe ) != 0 ) {
            throw std::runtime_error( "failed: " + command );
        }
        return output;
    }

    void Write( std::string const& name, std::string const& text ) const {
        std::ofstream out( Path( name ), std::ios::binary );
        out << text;
    }

private:
    TestCertificates() {
        char folder[] = "/tmp/korvel-certificates-XXXXXX";
        if ( mkdtemp( folder ) == nullptr ) {
            throw std::runtime_error( "mkdtemp failed" );
        }
        m_folder = folder;
        Write( "ext.cnf",
               "[ca]\n"
               "basicConstraints=critical,CA:TRUE\n"
               "keyUsage=critical,keyCertSign,cRLSign\n"
               "subjectKeyIdentifier=hash\n"
               "[leaf]\n"
               "basicConstraints=critical,CA:FALSE\n"
               "subjectAltName=DNS:leaf.example,DNS:www.leaf.example,email:admin@leaf.example\n" );
        for ( char const* key : { "root", "intermediate", "leaf", "other" } ) {
            Run( std::string(
                     "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " ) +
                 key + ".key" );
        }
        Run( "openssl req -new -x509 -key root.key -subj '/CN=Test Root/O=Korvel Tests' -days 3650 "
             "-sha256 -set_serial 1 -addext basicConstraints=critical,CA:TRUE "
             "-addext keyUsage=critical,keyCertSign,cRLSign -out root.pem" );
        Run( "openssl req -new -key intermediate.key -subj '/CN=Test Intermediate' -out "
             "intermediate.csr" );
        Run( "openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -set_serial "
             "0x01AB "
             "-days 3650 -sha256 -extfile ext.cnf -extensions ca -out intermediate.pem" );
        Run( "openssl req -new -key leaf.key -subj '/CN=leaf.example' -out leaf.csr" );
        Run( "openssl x509 -req -in leaf.csr -CA intermediate.pem -CAkey intermediate.key "
             "-set_serial -5 -days 365 -sha256 -extfile ext.cnf -extensions leaf -out leaf.pem" );
        Run( "openssl req -new -x509 -key other.key -subj '/CN=Other' -days 365 -sha256 "
             "-addext basicConstraints=critical,CA:FALSE -out other.pem" );
        Run( "openssl x509 -in leaf.pem -outform DER -out leaf.der" );
        Run( "openssl req -new -key other.key -subj /CN=Bare -out bare.csr" );
        Run( "openssl x509 -req -in bare.csr -key other.key -days 1 -out bare.pem" );
    }

    std::string m_folder;
};

// The bytes of a text as a source that lives with it.
class TextSource {
public:
    explicit TextSource( std::string text )
        : m_text( std::move( text ) ),
          m_source( Range<std::uint8_t const*>(
              reinterpret_cast<std::uint8_t const*>( m_text.data() ),
              reinterpret_cast<std::uint8_t const*>( m_text.data() ) + m_text.size() ) ) {}

    operator OctetSource&() { return m_source; }

private:
    std::string m_text;
    OctetRangeSource m_source;
};
