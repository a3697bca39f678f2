// SoftHSMToken.h - a softhsm2 token of a test's own, in a temporary folder.

#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#if defined( __SANITIZE_ADDRESS__ )
#include <sanitizer/lsan_interface.h>
#endif

#include "Foundation/TempFiles.h"

// While it lives, SOFTHSM2_CONF names a configuration whose token folder holds one initialised
// token (SO PIN 5678, user PIN 1234) beside softhsm's free, uninitialised slot. softhsm reads its
// configuration, and the engine its slots and log-in, once per process, so a test makes one
// token per process: run it through RunInOwnProcess.
class SoftHSMToken {
public:
    static constexpr char const* MODULE_PATH = "/usr/lib/softhsm/libsofthsm2.so";
    static constexpr char const* ENGINE_PATH = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
    static constexpr char const* PIN = "1234";

    explicit SoftHSMToken( std::string const& label = "T" ) {
        std::string const folder = m_folder.GetPath().string();
        ::mkdir( ( folder + "/tokens" ).c_str(), 0700 );
        m_conf = folder + "/softhsm2.conf";
        std::ofstream( m_conf ) << "directories.tokendir = " << folder << "/tokens\n"
                                << "objectstore.backend = file\nlog.level = ERROR\n";
        if ( char const* previous = ::getenv( "SOFTHSM2_CONF" ) ) {
            m_previousConf = previous;
        }
        ::setenv( "SOFTHSM2_CONF", m_conf.c_str(), 1 );
        Run( "softhsm2-util --init-token --free --label '" + label + "' --so-pin 5678 --pin 1234" );
    }

    ~SoftHSMToken() {
        if ( m_previousConf ) {
            ::setenv( "SOFTHSM2_CONF", m_previousConf->c_str(), 1 );
        } else {
            ::unsetenv( "SOFTHSM2_CONF" );
        }
    }

    SoftHSMToken( SoftHSMToken const& ) = delete;
    SoftHSMToken& operator=( SoftHSMToken const& ) = delete;

    // Runs a shell command against the token; throws when it fails.
    void Run( std::string const& command ) const {
        std::string const full = "SOFTHSM2_CONF='" + m_conf + "' " + command + " >/dev/null 2>&1";
        if ( std::system( full.c_str() ) != 0 ) {
            throw std::runtime_error( "failed: " + command );
        }
    }

    // A key pair made by pkcs11-tool: type as it spells it ("EC:prime256v1", "rsa:2048"), the
    // label quoted for the shell by the caller's choice of characters, id in hexadecimal.
    void MakeKeyPair( std::string const& type,
                      std::string const& label,
                      std::string const& idHex ) const {
        Run( std::string( "pkcs11-tool --module " ) + MODULE_PATH +
             " --login --pin 1234 --keypairgen --key-type " + type + " --label '" + label +
             "' --id " + idHex );
    }

    std::string const& GetConfPath() const { return m_conf; }

private:
    ScopedTempDir m_folder;
    std::string m_conf;
    std::optional<std::string> m_previousConf;
};

// Runs body in a fresh process of the test binary (the test is run again up to this call), so
// that process-wide engine and token state starts clean. The child fails on any failed
// expectation, exception or leak of its own; its output shows in the test's log.
template <typename Body>
void RunInOwnProcess( Body body ) {
    GTEST_FLAG_SET( death_test_style, "threadsafe" );
    auto child = [&body] {
        body();
        int failed = ::testing::Test::HasFailure() ? 1 : 0;
        // The parent shows the child's standard error only.
        if ( auto const* info = ::testing::UnitTest::GetInstance()->current_test_info() ) {
            ::testing::TestResult const& result = *info->result();
            for ( int i = 0; i < result.total_part_count(); ++i ) {
                ::testing::TestPartResult const& part = result.GetTestPartResult( i );
                if ( part.failed() ) {
                    std::fprintf( stderr, "%s:%d: Failure\n%s\n",
                                  part.file_name() ? part.file_name() : "?", part.line_number(),
                                  part.message() );
                }
            }
        }
#if defined( __SANITIZE_ADDRESS__ )
        if ( __lsan_do_recoverable_leak_check() != 0 ) {
            failed = 1;
        }
#endif
        std::fflush( nullptr );
        // No exit handlers: the engine library leaks in OpenSSL's clean-up at exit.
        std::_Exit( failed );
    };
    EXPECT_EXIT( child(), ::testing::ExitedWithCode( 0 ), "" );
}
