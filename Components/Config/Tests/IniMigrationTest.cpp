// IniMigrationTest.cpp - migration of the agent's old INI files into the settings store.

#include "Config/IniMigration.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Foundation/ExecutableInfo.h"
#include "TestSupport/CapturedLog.h"

namespace fs = std::filesystem;

namespace {

// Fails every write after the first `allowed` ones.
class FailingAppConfig : public MockAppConfig {
public:
    explicit FailingAppConfig( int allowed ) : m_allowed( allowed ) {}

    void InternalSetString( std::string const& key, std::string const& value ) override {
        CountWrite();
        MockAppConfig::InternalSetString( key, value );
    }

    void InternalSetNumeric( std::string const& key, unsigned int value ) override {
        CountWrite();
        MockAppConfig::InternalSetNumeric( key, value );
    }

private:
    void CountWrite() {
        if ( m_allowed-- <= 0 ) {
            throw std::runtime_error( "disk full" );
        }
    }

    int m_allowed;
};

class IniMigrationTest : public ::testing::Test {
protected:
    IniMigrationTest() {
        std::string pattern = ( fs::temp_directory_path() / "IniMigrationTest.XXXXXX" ).string();
        if ( mkdtemp( pattern.data() ) == nullptr ) {
            throw std::runtime_error( "mkdtemp failed" );
        }
        m_folder = pattern;
    }

    ~IniMigrationTest() override {
        std::error_code ignored;
        fs::remove_all( m_folder, ignored );
    }

    std::string Write( std::string const& name, std::string const& content ) {
        return WriteFile( m_folder / name, content );
    }

    static std::string WriteFile( fs::path const& path, std::string const& content ) {
        std::ofstream( path, std::ios::binary ) << content;
        return path.string();
    }

    static std::string FileContent( std::string const& path ) {
        std::ifstream in( path, std::ios::binary );
        return std::string( std::istreambuf_iterator<char>( in ),
                            std::istreambuf_iterator<char>() );
    }

    // The stored value, or an empty value of kind 0.
    AppConfigValue Stored( std::string const& key ) const {
        Potential<AppConfigValue> value = m_store.GetValue( key );
        return value.Exists() ? value.Get() : AppConfigValue();
    }

    fs::path m_folder;
    MockAppConfig m_store;
    CapturedLog m_log;
};

TEST_F( IniMigrationTest, StoresEachLineTypedByItsValue ) {
    struct {
        char const* line;
        char const* key;
        AppConfigValue expected;
    } const cases[] = {
        { "ServerPort = 17472", "ServerPort", AppConfigValue( 17472u ) },
        { "ProxyPort=8080", "ProxyPort", AppConfigValue( std::string( "8080" ) ) },
        { "Quoted = \"a;b\" # comment", "Quoted", AppConfigValue( std::string( "a;b" ) ) },
        { "Name = a;b", "Name", AppConfigValue( std::string( "a" ) ) },
        { "Hashed=x # y", "Hashed", AppConfigValue( std::string( "x" ) ) },
        { "Hex=0x10", "Hex", AppConfigValue( std::string( "0x10" ) ) },
        { "Minus=-1", "Minus", AppConfigValue( 4294967295u ) },
        { "Plus=+42", "Plus", AppConfigValue( 42u ) },
        { "Largest=4294967295", "Largest", AppConfigValue( 4294967295u ) },
        { "TooLarge=4294967296", "TooLarge", AppConfigValue( std::string( "4294967296" ) ) },
        { "Sign=-", "Sign", AppConfigValue( std::string( "-" ) ) },
        { "Spaced=1 2", "Spaced", AppConfigValue( std::string( "1 2" ) ) },
        { "Empty=", "Empty", AppConfigValue( std::string() ) },
        // Digits between quotes are still a number.
        { "QuotedNumber='12'", "QuotedNumber", AppConfigValue( 12u ) },
        // Text after the closing quote is dropped.
        { "Trailing=\"in\"out", "Trailing", AppConfigValue( std::string( "in" ) ) },
        // An unclosed quote is no quote, and the inline comment is cut.
        { "Open=\"abc;def", "Open", AppConfigValue( std::string( "\"abc" ) ) },
        { "Equals = a=b", "Equals", AppConfigValue( std::string( "a=b" ) ) },
        { "\"Quoted Key\" = 1", "Quoted Key", AppConfigValue( 1u ) },
        { "\t'Single' =\tx\t", "Single", AppConfigValue( std::string( "x" ) ) },
    };

    std::string content = "; comment\n# comment\n\n   \n";
    for ( auto const& c : cases ) {
        content += std::string( c.line ) + "\n";
    }
    MigrateIniToAppConfig( Write( "KorvelClient.ini", content ), m_store, "" );

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.line );
        EXPECT_EQ( c.expected, Stored( c.key ) );
    }
    EXPECT_EQ( sizeof cases / sizeof cases[0], m_store.GetRootKeys().size() );
}

TEST_F( IniMigrationTest, PrefixesKeysAndKeepsProxyPortText ) {
    std::string path = Write( "KorvelClientStatus.ini", "ServerPort=17472\r\nProxyPort=8080\r\n" );
    MigrateIniToAppConfig( path, m_store, "Status" );

    EXPECT_EQ( AppConfigValue( 17472u ), Stored( "Status.ServerPort" ) );
    EXPECT_EQ( AppConfigValue( std::string( "8080" ) ), Stored( "Status.ProxyPort" ) );
    EXPECT_FALSE( m_store.GetValue( "ServerPort" ).Exists() );
}

TEST_F( IniMigrationTest, LogsBadLinesAndKeepsStoredValues ) {
    m_store.SetString( "Status.ServerPort", "kept" );
    std::string path =
        Write( "KorvelClientStatus.ini", "[Section]\n=value\nServerPort=1\nNew=2\n" );
    MigrateIniToAppConfig( path, m_store, "Status" );

    EXPECT_EQ( AppConfigValue( std::string( "kept" ) ), Stored( "Status.ServerPort" ) );
    EXPECT_EQ( AppConfigValue( 2u ), Stored( "Status.New" ) );
    std::vector<CapturedStatement> statements = m_log.Statements();
    std::string const expected[] = {
        "Migrating " + path + " to sqlite.\n",
        "Error parsing ini file line, no '='. Line: '[Section]'\n",
        "Error parsing ini line, no key. Line: '=value'\n",
        "Skipping configuration key that already exists: Status.ServerPort\n",
    };
    ASSERT_EQ( std::size( expected ), statements.size() );
    for ( std::size_t i = 0; i < statements.size(); ++i ) {
        EXPECT_EQ( expected[i], statements[i].text );
        EXPECT_EQ( 0u, statements[i].level );
        EXPECT_EQ( LogName::General, statements[i].name );
    }
}

TEST_F( IniMigrationTest, RenamesTheFileSoTheNextStartFindsNothing ) {
    std::string path = Write( "KorvelClient.ini", "A=1\n" );
    Write( "KorvelClient.ini.migrated", "Old=1\n" );

    MigrateIniToAppConfig( path, m_store, "" );
    EXPECT_FALSE( fs::exists( path ) );
    EXPECT_EQ( "A=1\n", FileContent( path + ".migrated" ) );

    m_log.Clear();
    MigrateIniToAppConfig( path, m_store, "" );
    EXPECT_TRUE( m_log.Statements().empty() );
    EXPECT_EQ( AppConfigValue( 1u ), Stored( "A" ) );
}

TEST_F( IniMigrationTest, FailedRenameKeepsTheMigratedSettings ) {
    std::string path = Write( "KorvelClient.ini", "A=1\n" );
    // A folder in the way of the new name makes the move fail.
    fs::create_directories( m_folder / "KorvelClient.ini.migrated" / "occupied" );

    MigrateIniToAppConfig( path, m_store, "" );
    EXPECT_TRUE( m_log.Contains( "Failed to rename ini file: " ) );
    EXPECT_TRUE( fs::exists( path ) );
    EXPECT_EQ( AppConfigValue( 1u ), Stored( "A" ) );
}

TEST_F( IniMigrationTest, FailedStoreStopsAndTheNextStartResumes ) {
    std::string path = Write( "KorvelClient.ini", "A=1\nB=2\nC=3\n" );
    FailingAppConfig store( 1 );
    MigrateIniToAppConfig( path, store, "" );

    EXPECT_TRUE( m_log.Contains( "Failed to migrate ini file: disk full" ) );
    EXPECT_TRUE( fs::exists( path ) );
    EXPECT_TRUE( store.GetValue( "A" ).Exists() );
    EXPECT_FALSE( store.GetValue( "C" ).Exists() );

    m_log.Clear();
    FailingAppConfig recovered( 100 );
    recovered.SetNumeric( "A", 1 );
    MigrateIniToAppConfig( path, recovered, "" );
    EXPECT_TRUE( m_log.Contains( "Skipping configuration key that already exists: A" ) );
    EXPECT_TRUE( recovered.GetValue( "C" ).Exists() );
    EXPECT_FALSE( fs::exists( path ) );
}

TEST_F( IniMigrationTest, UnreadableFileIsLoggedAndLeftInPlace ) {
    fs::create_directory( m_folder / "Folder.ini" );
    MigrateIniToAppConfig( ( m_folder / "Folder.ini" ).string(), m_store, "" );
    EXPECT_TRUE( m_log.Contains( "Failed to migrate ini file: " ) );
    EXPECT_TRUE( fs::is_directory( m_folder / "Folder.ini" ) );
}

TEST_F( IniMigrationTest, MissingFileDoesNothingButStatusFailuresThrow ) {
    MigrateIniToAppConfig( ( m_folder / "Missing.ini" ).string(), m_store, "" );
    EXPECT_TRUE( m_log.Statements().empty() );
    EXPECT_TRUE( m_store.GetRootKeys().empty() );

    // A symbolic link to itself cannot be resolved: that is no "not found".
    fs::create_symlink( m_folder / "Loop", m_folder / "Loop" );
    EXPECT_THROW( MigrateIniToAppConfig( ( m_folder / "Loop" / "x.ini" ).string(), m_store, "" ),
                  fs::filesystem_error );
    EXPECT_TRUE( m_log.Statements().empty() );
}

// Restores the working folder when it goes.
class WorkingFolderChange {
public:
    explicit WorkingFolderChange( fs::path const& folder ) : m_previous( fs::current_path() ) {
        fs::current_path( folder );
    }

    ~WorkingFolderChange() { fs::current_path( m_previous ); }

private:
    fs::path m_previous;
};

TEST_F( IniMigrationTest, RelativePathNamesTheExecutablesFolderNotTheWorkingFolder ) {
    std::string const name = "IniMigrationTest-" + std::to_string( getpid() ) + ".ini";
    fs::path const besideExecutable = fs::path( ExecutableInfo::GetExecutableFolderPath() ) / name;
    Write( name, "FromWorkingFolder=1\n" );
    {
        WorkingFolderChange change( m_folder );
        MigrateIniToAppConfig( name, m_store, "" );
    }
    EXPECT_FALSE( m_store.GetValue( "FromWorkingFolder" ).Exists() );
    EXPECT_TRUE( fs::exists( m_folder / name ) );
    EXPECT_TRUE( m_log.Statements().empty() );

    WriteFile( besideExecutable, "FromExecutableFolder=1\n" );
    {
        WorkingFolderChange change( m_folder );
        MigrateIniToAppConfig( name, m_store, "" );
    }
    std::error_code ignored;
    bool migrated = fs::remove( besideExecutable.string() + ".migrated", ignored );
    fs::remove( besideExecutable, ignored );

    EXPECT_TRUE( migrated );
    EXPECT_EQ( AppConfigValue( 1u ), Stored( "FromExecutableFolder" ) );
    EXPECT_FALSE( m_store.GetValue( "FromWorkingFolder" ).Exists() );
    EXPECT_TRUE( m_log.Contains( "Migrating " + besideExecutable.string() + " to sqlite." ) );
}

}  // namespace
