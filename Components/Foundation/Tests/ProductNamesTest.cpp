// ProductNamesTest.cpp - the names of both editions and the choice of edition by executable name.

#include "Foundation/ProductNames.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/ExecutableInfo.h"
#include "Foundation/PathHelpers.h"

extern char** environ;

namespace fs = boost::filesystem;

namespace {

char const* const PROBE_VARIABLE = "KORVEL_PRODUCT_NAMES_PROBE";

TEST( ProductNamesTest, TheFirstLetterOfTheExecutableChoosesTheEdition ) {
    struct {
        char const* fileName;
        ProductEdition edition;
    } const cases[] = {
        { "lmclient", ProductEdition::Belvan }, { "Lumerist", ProductEdition::Belvan },
        { "l", ProductEdition::Belvan },        { "KorvelClient", ProductEdition::Korvel },
        { "klient", ProductEdition::Korvel },  // an l later in the name does not count
        { "", ProductEdition::Korvel },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.fileName );
        EXPECT_EQ( c.edition, EditionOfExecutableName( c.fileName ) );
    }
}

TEST( ProductNamesTest, EveryNameOfBothEditions ) {
    ProductNames const own = MakeProductNames( ProductEdition::Korvel, "/opt/a/b" );
    ProductNames const belvan = MakeProductNames( ProductEdition::Belvan, "/opt/a/b" );

    struct {
        std::string ProductNames::*member;
        char const* own;
        char const* belvan;
    } const cases[] = {
        { &ProductNames::companyName, "Korvel", "Belvan" },
        { &ProductNames::clientName, "Korvel Client", "Lumerist" },
        { &ProductNames::linuxClientFolder, "KorvelClient", "Lumerist" },
        { &ProductNames::serverName, "Korvel Server", "Lumerist Server" },
        { &ProductNames::zoneServerName, "Korvel ZoneServer", "Lumerist ZoneServer" },
        { &ProductNames::primaryDatabaseName, "korvel", "Lumerist" },
        { &ProductNames::archiveDatabaseName, "korvel_archive", "Lumerist_Archive" },
        { &ProductNames::usePrimaryDatabaseName, "use korvel", "use Lumerist" },
        { &ProductNames::useArchiveDatabaseName, "use korvel_archive", "use Lumerist_Archive" },
        { &ProductNames::serverKeyName, "korvel", "serverKey" },
        { &ProductNames::soapNameSpace, "urn:KorvelSOAP", "urn:KorvelSOAP" },
        { &ProductNames::serverServiceName, "Korvel Server", "Belvan Lumerist Server" },
        { &ProductNames::serverServiceDescription, "Korvel Server",
          "Belvan Lumerist Server Service" },
        { &ProductNames::zoneServerServiceName, "Korvel ZoneServer", "Belvan Lumerist ZoneServer" },
        { &ProductNames::zoneServerServiceDescription, "Korvel ZoneServer",
          "Belvan Lumerist ZoneServer Service" },
        { &ProductNames::clientServiceName, "Korvel Client", "Belvan Lumerist Client" },
        { &ProductNames::clientServiceDescription, "Korvel Client",
          "Belvan Lumerist Client Service" },
        { &ProductNames::clientIniPath, "KorvelClient.ini", "lmclient.ini" },
        { &ProductNames::serverIniPath, "/opt/a/b/KorvelServer.ini", "/opt/a/b/lmserver.ini" },
        { &ProductNames::zoneServerIniPath, "/opt/a/b/KorvelZoneServer.ini",
          "/opt/a/b/lmzoneserver.ini" },
        // A file beside the executable, not one in a Hub folder.
        { &ProductNames::zoneServerHubIniPath, "/opt/a/b/HubKorvelZoneServer.ini",
          "/opt/a/b/Hublmzoneserver.ini" },
        { &ProductNames::clientStatusIniPath, "KorvelClientStatus.ini", "lmclient_status.ini" },
        { &ProductNames::clientValueSystemIniPath, "KorvelClientValueSystem.ini",
          "lmclient_value_system.ini" },
        { &ProductNames::clientInstance, "KorvelClientInstance", "lmclient_instance" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.own );
        EXPECT_EQ( c.own, own.*c.member );
        EXPECT_EQ( c.belvan, belvan.*c.member );
    }
    EXPECT_EQ( "Belvan", GetBelvanCompanyNameString() );
    EXPECT_EQ( "lmzoneserver.ini", GetBelvanZoneServerIniPath() );
}

// This binary's name starts with F: the product's own edition.
TEST( ProductNamesTest, GettersGiveThisProcessesEditionOnceFromAnyThread ) {
    std::string const folder = ExecutableInfo::GetExecutableFolderPath();
    std::vector<std::string const*> seen( 8 );
    std::vector<std::thread> threads;
    for ( std::size_t i = 0; i < seen.size(); ++i ) {
        threads.emplace_back( [&seen, i] { seen[i] = &GetZoneServerHubIniPath(); } );
    }
    for ( std::thread& thread : threads ) {
        thread.join();
    }
    for ( std::string const* name : seen ) {
        EXPECT_EQ( &GetZoneServerHubIniPath(), name );
    }
    EXPECT_EQ( folder + "/HubKorvelZoneServer.ini", GetZoneServerHubIniPath() );
    EXPECT_EQ( "Korvel", GetCompanyNameString() );
    EXPECT_EQ( "korvel", GetServerKeyNameString() );
    EXPECT_EQ( "KorvelClient.ini", GetClientIniPath() );
    EXPECT_EQ( folder + "/KorvelServer.ini", GetServerIniPath() );
    EXPECT_EQ( &GetCompanyNameString(), &GetCompanyNameString() );
}

// Run only inside the child that the next test starts: writes what the child sees, one per line.
TEST( ProductNamesProbe, WritesTheNamesThisExecutableSees ) {
    char const* const output = getenv( PROBE_VARIABLE );
    if ( output == nullptr ) {
        GTEST_SKIP() << "only run by ProductNamesTest.BelvanEditionComesFromTheExecutableName";
    }
    std::ofstream( output ) << ExecutableInfo::GetExecutablePath() << "\n"
                            << ExecutableInfo::GetParentExecutablePath() << "\n"
                            << GetCompanyNameString() << "\n"
                            << GetServerKeyNameString() << "\n"
                            << GetSOAPNameSpaceString() << "\n"
                            << GetClientIniPath() << "\n"
                            << GetClientKeyPath() << "\n"
                            << GetServerKeyPath() << "\n"
                            << GetZoneServerHubKeyPath() << "\n"
                            << GetDownloaderKeyPath() << "\n";
}

// Starts this executable again, linked under a name that begins with l, and reads what its
// probe writes.
TEST( ProductNamesTest, BelvanEditionComesFromTheExecutableName ) {
    std::string const self = ExecutableInfo::GetExecutablePath();
    std::string pattern = ExecutableInfo::GetExecutableFolderPath() + "/ProductNamesProbe.XXXXXX";
    ASSERT_NE( nullptr, mkdtemp( pattern.data() ) );
    std::string const folder = pattern;
    std::string const child = folder + "/lmclient";
    std::string const output = folder + "/names";
    boost::system::error_code error;
    fs::create_hard_link( self, child, error );
    if ( error ) {
        fs::copy_file( self, child );
        fs::permissions( child, fs::perms::owner_all );
    }

    std::string const filter = "--gtest_filter=ProductNamesProbe.*";
    std::vector<char*> arguments{ const_cast<char*>( child.c_str() ),
                                  const_cast<char*>( filter.c_str() ), nullptr };
    std::string const variable = std::string( PROBE_VARIABLE ) + "=" + output;
    std::vector<char*> environment;
    // The child runs the probe alone, whatever sharding or output the parent was given.
    for ( char** entry = environ; *entry != nullptr; ++entry ) {
        if ( std::string( *entry ).rfind( "GTEST_", 0 ) != 0 ) {
            environment.push_back( *entry );
        }
    }
    environment.push_back( const_cast<char*>( variable.c_str() ) );
    environment.push_back( nullptr );
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init( &actions );
    posix_spawn_file_actions_addopen( &actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0 );
    pid_t pid;
    int const spawned =
        posix_spawn( &pid, child.c_str(), &actions, nullptr, arguments.data(), environment.data() );
    posix_spawn_file_actions_destroy( &actions );
    ASSERT_EQ( 0, spawned );
    int status = 0;
    ASSERT_EQ( pid, waitpid( pid, &status, 0 ) );
    EXPECT_TRUE( WIFEXITED( status ) && WEXITSTATUS( status ) == 0 ) << status;

    std::vector<std::string> lines;
    std::ifstream stream( output );
    for ( std::string line; std::getline( stream, line ); ) {
        lines.push_back( line );
    }
    fs::remove_all( folder );
    std::vector<std::string> const expected{
        child,
        self,  // the agent's test for having been started by its own executable
        "Belvan",
        "serverKey",
        "urn:KorvelSOAP",
        "lmclient.ini",
        "lmclient.ini",
        folder + "/lmserver.ini",
        folder + "/Hublmzoneserver.ini",
        folder + "/Downloader.ini",
    };
    EXPECT_EQ( expected, lines );
}

}  // namespace
