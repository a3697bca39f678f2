// AutoUpdateLoadingTest.cpp - the auto-update manifests built from the update folder: hashes from
// an independent tool, hash-named copies, links and odd entries left out, rebuilds on settings.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "Foundation/TempFiles.h"
#include "Server/Tests/DatabaseFacadeFixture.h"

namespace {

// The hex digest python3's hashlib gives for the file.
std::string ToolDigest( std::string const& algorithm, std::string const& path ) {
    std::string const command = "python3 -c \"import hashlib,sys; print(hashlib." + algorithm +
                                "(open(sys.argv[1],'rb').read()).hexdigest())\" '" + path + "'";
    FILE* const pipe = ::popen( command.c_str(), "r" );
    EXPECT_NE( pipe, nullptr );
    char line[256] = {};
    std::string digest = std::fgets( line, sizeof line, pipe ) ? line : "";
    ::pclose( pipe );
    while ( !digest.empty() && digest.back() == '\n' ) {
        digest.pop_back();
    }
    return digest;
}

std::string UpperCase( std::string text ) {
    for ( char& c : text ) {
        c = char( std::toupper( static_cast<unsigned char>( c ) ) );
    }
    return text;
}

std::string Contents( std::string const& path ) {
    std::ifstream in( path, std::ios::binary );
    return std::string( std::istreambuf_iterator<char>( in ), std::istreambuf_iterator<char>() );
}

void WriteUpdateFile( std::string const& path, std::string const& text ) {
    std::ofstream( path, std::ios::binary ) << text;
}

class AutoUpdateLoadingTest : public DatabaseFacadeTest {
protected:
    AutoUpdateLoadingTest()
        : m_folder( std::make_unique<ScopedTempDir>() ),
          m_updateConfig( m_clock, m_network, m_threads, m_folder->GetPath().string(),
                          Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 17472 ) ),
          m_service( m_clock, m_threads, m_appConfig, m_network, m_updateConfig, "/nonexistent",
                     *m_signingKey, *m_contentKey, m_pool, m_stop, 1, 2, m_diagnostics,
                     m_sensorStats, m_factory ) {}

    std::string UpdateFolder() const { return m_folder->GetPath().string() + "/AutoUpdate"; }

    void Load() { static_cast<SQLNetConfig&>( m_service ).RunLoadAutoUpdate( m_stop ); }

    SQLNetConfig& Service() { return m_service; }

    void SetText( std::string const& name, std::string const& value ) {
        m_settings.SetSetting(
            SystemSetting::TextSetting( name, value, Potential<std::string>() ), 0, false );
    }

    std::vector<std::string> Names( std::vector<AutoUpdateMessageSigned::FileManifest> const& files ) {
        std::vector<std::string> names;
        for ( auto const& file : files ) {
            names.push_back( file.name );
        }
        std::sort( names.begin(), names.end() );
        return names;
    }

    std::unique_ptr<ScopedTempDir> m_folder;
    NetworkConfig m_updateConfig;
    SQLDatabaseInterface m_service;
};

TEST_F( AutoUpdateLoadingTest, AMissingFolderStillGivesBothVariantsOnTheFirstRun ) {
    EXPECT_FALSE( Service().IsAutoUpdateLoadedForTesting() );
    Load();
    EXPECT_TRUE( Service().IsAutoUpdateLoadedForTesting() );
    EXPECT_EQ( Service().GetAutoUpdateGenerationForTesting(), 1u );
    auto const messages = Service().GetAutoUpdateMessagesForTesting();
    EXPECT_TRUE( messages.first.files.empty() );
    EXPECT_TRUE( messages.second.files.empty() );
    // Nothing changed: no rebuild.
    Load();
    EXPECT_EQ( Service().GetAutoUpdateGenerationForTesting(), 1u );
}

TEST_F( AutoUpdateLoadingTest, PlainUpdateFilesAreHashedAndCopiedLinksAndOthersLeftOut ) {
    ASSERT_EQ( ::mkdir( UpdateFolder().c_str(), 0755 ), 0 );
    std::string const file = UpdateFolder() + "/update.sh";
    WriteUpdateFile( file, "#!/bin/sh\necho update\n" );
    WriteUpdateFile( UpdateFolder() + "/" + std::string( 63, 'a' ), "sixty-three" );
    WriteUpdateFile( UpdateFolder() + "/" + std::string( 64, 'b' ), "sixty-four" );
    ASSERT_EQ( ::mkdir( ( UpdateFolder() + "/sub" ).c_str(), 0755 ), 0 );
    // A link would copy whatever the server can read into the folder it serves.
    std::string const secret = m_folder->GetPath().string() + "/secret";
    WriteUpdateFile( secret, "not for agents" );
    ASSERT_EQ( ::symlink( secret.c_str(), ( UpdateFolder() + "/link" ).c_str() ), 0 );
    ASSERT_EQ( ::mkfifo( ( UpdateFolder() + "/fifo" ).c_str(), 0600 ), 0 );

    Load();

    auto const messages = Service().GetAutoUpdateMessagesForTesting();
    std::vector<std::string> const expected{ std::string( 63, 'a' ), "update.sh" };
    EXPECT_EQ( Names( messages.first.files ), expected );
    EXPECT_EQ( Names( messages.second.files ), expected );
    std::string const sha256 = ToolDigest( "sha256", file );
    std::string const sha512 = UpperCase( ToolDigest( "sha512", file ) );
    for ( auto const& [files, hash] : { std::make_pair( messages.first.files, sha256 ),
                                         std::make_pair( messages.second.files, sha512 ) } ) {
        auto const entry = std::find_if( files.begin(), files.end(),
                                         []( auto const& f ) { return f.name == "update.sh"; } );
        ASSERT_NE( entry, files.end() );
        EXPECT_EQ( entry->hash, hash );
        EXPECT_EQ( entry->size, 22u );
        std::string const copy = UpdateFolder() + "/" + hash;
        EXPECT_EQ( Contents( copy ), Contents( file ) );
        struct stat status {};
        ASSERT_EQ( ::lstat( copy.c_str(), &status ), 0 );
        EXPECT_TRUE( S_ISREG( status.st_mode ) );
        EXPECT_EQ( status.st_mode & S_IWOTH, 0u );
    }
    struct stat status {};
    EXPECT_NE( ::lstat( ( UpdateFolder() + "/" + ToolDigest( "sha256", secret ) ).c_str(), &status ), 0 );

    // A new file alone changes nothing; a changed script rebuilds and finds it, not the copies.
    WriteUpdateFile( UpdateFolder() + "/second", "two" );
    Load();
    EXPECT_EQ( Service().GetAutoUpdateGenerationForTesting(), 1u );
    SetText( "auto_update_script", "run &amp;lt;it&gt;" );
    Load();
    EXPECT_EQ( Service().GetAutoUpdateGenerationForTesting(), 2u );
    auto const rebuilt = Service().GetAutoUpdateMessagesForTesting();
    EXPECT_EQ( Names( rebuilt.first.files ),
               ( std::vector<std::string>{ std::string( 63, 'a' ), "second", "update.sh" } ) );
    // Escapes come out in one pass, "&amp;" last.
    EXPECT_EQ( rebuilt.first.script, "run &lt;it>" );
    EXPECT_EQ( rebuilt.second.script, "run &lt;it>" );
}

TEST_F( AutoUpdateLoadingTest, ForcingBadVersionsRebuildsOnlyWhenItChangesWhetherUpdatesAreOn ) {
    Load();
    SetNumber( "force_bad_version_flag", 1 );
    Load();
    EXPECT_TRUE( Service().GetForceBadVersionForTesting() );
    EXPECT_EQ( Service().GetAutoUpdateGenerationForTesting(), 1u );
    SetNumber( "force_bad_version_flag", 0 );
    SetNumber( "auto_update_flag", 1 );
    Load();
    EXPECT_FALSE( Service().GetForceBadVersionForTesting() );
    EXPECT_EQ( Service().GetAutoUpdateGenerationForTesting(), 2u );
    SetNumber( "force_bad_version_flag", 1 );
    Load();
    EXPECT_EQ( Service().GetAutoUpdateGenerationForTesting(), 3u );
}

}  // namespace
