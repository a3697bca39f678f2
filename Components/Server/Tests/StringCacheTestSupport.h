// StringCacheTestSupport.h - a temporary folder for one sensor's string file, the clock and
// threads a string cache is made with, and whole-file reads and writes.

#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Foundation/TempFiles.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"

inline std::string ReadStringFileBytes( std::string const& path ) {
    std::ifstream in( path, std::ios::binary );
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void WriteStringFileBytes( std::string const& path, std::string const& content ) {
    std::ofstream( path, std::ios::binary | std::ios::trunc ) << content;
}

// The string file of the sensor with the what hash lives in Folder(), below a temporary folder
// that goes with the test; the simulated clock starts at 2026-01-01T00:00:00Z.
class StringFolderTest : public testing::Test {
protected:
    explicit StringFolderTest( unsigned what ) : m_what( what ), m_clock( StartOfGregorianYear( 2026 ) ) {}

    // The temporary folder's name is random.
    static void SetUpTestSuite() { CryptoTest::InstallCryptosystem(); }

    std::string Folder() const { return m_folder.GetPath().string() + "/Strings"; }

    std::string FilePath() const { return Folder() + "/" + std::to_string( m_what ) + ".str"; }

    unsigned const m_what;
    Posix::ThreadModel m_threads;
    SimulatedClock m_clock;
    ScopedTempDir m_folder;
};
