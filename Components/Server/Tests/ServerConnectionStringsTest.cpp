// ServerConnectionStringsTest.cpp - the database records made from the server's settings.

#include "Server/Database/ServerConnectionStrings.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopInterface.h"
#include "SQLAccess/SACommand.h"
#include "TestSupport/PostgresCluster.h"

namespace {

struct NeverStopped : StopInterface {
    bool IsStopped() const override { return false; }
};

}  // namespace

TEST( ServerConnectionStringsTest, SettingsGiveEnginesStatementsAndArchiveDefaults ) {
    using S = std::map<std::string, std::string>;
    using namespace KorvelDatabaseEngines;

    struct {
        char const* trace;
        S settings;
        SQLConnectionStrings primary;
        SQLConnectionStrings archive;
    } const cases[] = {
        { "nothing stored",
          {},
          { SQLServerEngine, "localhost\\SQLEXPRESS@korvel", "", "", "use korvel" },
          { SQLServerEngine, "localhost\\SQLEXPRESS@korvel_archive", "", "",
            "use korvel_archive" } },
        { "PostgreSQL for both",
          { { "SQLConnectionString", "postgres:host=db dbname=k" },
            { "SQLUID", "u" },
            { "SQLPWD", "p" } },
          { PostgresEngine, "host=db dbname=k", "u", "p",
            "set search_path to 'korvel','korvel_extensions';" },
          { PostgresEngine, "host=db dbname=k", "u", "p", "SET SCHEMA 'korvel_archive';" } },
        { "own schemas and archive user",
          { { "SQLConnectionString", "postgres:x" },
            { "PostgresSchema", "Sales_2" },
            { "ArchivePostgresSchema", "_old" },
            { "SQLUID", "u" },
            { "ArchiveSQLUID", "a" } },
          { PostgresEngine, "x", "u", "", "set search_path to 'Sales_2','korvel_extensions';" },
          { PostgresEngine, "x", "a", "", "SET SCHEMA '_old';" } },
        // Different engines: the archive keeps no credentials of the primary.
        { "SQL Server archive",
          { { "SQLConnectionString", "postgres:x" },
            { "ArchiveSQLConnectionString", "srv@db" },
            { "SQLUID", "u" },
            { "SQLPWD", "p" } },
          { PostgresEngine, "x", "u", "p", "set search_path to 'korvel','korvel_extensions';" },
          { SQLServerEngine, "srv@db", "", "", "use korvel_archive" } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.trace );
        MockAppConfig config;
        for ( auto const& [key, value] : c.settings ) {
            config.SetString( key, value );
        }
        ServerConnectionStrings const read = ReadServerConnectionStrings( config );
        for ( auto const& [got, want] : { std::make_pair( &read.primary, &c.primary ),
                                          std::make_pair( &read.archive, &c.archive ) } ) {
            EXPECT_EQ( got->engine, want->engine );
            EXPECT_EQ( got->dataSource, want->dataSource );
            EXPECT_EQ( got->userName, want->userName );
            EXPECT_EQ( got->password, want->password );
            EXPECT_EQ( got->selectDatabase, want->selectDatabase );
        }
    }
}

TEST( ServerConnectionStringsTest, SchemaNamesThatCouldLeaveTheirQuotesAreRefused ) {
    struct {
        char const* key;
        char const* schema;
        char const* quoted;
    } const cases[] = {
        { "PostgresSchema", "korvel','public", "korvel\\',\\'public" },
        { "PostgresSchema", "", "" },
        { "PostgresSchema", "2nd", "2nd" },
        { "PostgresSchema", "a b", "a b" },
        { "PostgresSchema", "sch\xc3\xa9ma", "sch\xc3\xa9ma" },
        { "ArchivePostgresSchema", "old;\nDROP", "old;\\nDROP" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.schema );
        MockAppConfig config;
        config.SetString( "SQLConnectionString", "postgres:x" );
        config.SetString( c.key, c.schema );
        try {
            ReadServerConnectionStrings( config );
            ADD_FAILURE() << "accepted";
        } catch ( InvalidSchemaName const& error ) {
            EXPECT_EQ( error.what(),
                       std::string( "InvalidSchemaName: The setting " ) + c.key +
                           " must name a schema by a letter or an underscore followed "
                           "by letters, digits and underscores, not '" +
                           c.quoted + "'" );
        }
    }
    // SQL Server reads no schema.
    MockAppConfig config;
    config.SetString( "PostgresSchema", "x'y" );
    EXPECT_EQ( ReadServerConnectionStrings( config ).primary.selectDatabase, "use korvel" );
}

TEST( ServerConnectionStringsTest, TheSchemaSettingSelectsTheSearchPathOnARealServer ) {
    PostgresCluster& cluster = PostgresCluster::Shared();
    std::string const database = cluster.FreshDatabase( "CREATE SCHEMA \"Sales_2\";" );
    MockAppConfig config;
    config.SetString( "SQLConnectionString", "postgres:" + cluster.ConnectionString( database ) );
    config.SetString( "SQLUID", "korvel" );
    config.SetString( "PostgresSchema", "Sales_2" );
    ServerConnectionStrings const strings = ReadServerConnectionStrings( config );
    SimulatedClock clock;
    Posix::ThreadModel threads;
    NeverStopped stop;
    SQLConnector connector( clock, threads, strings.primary, stop, SQLConnectConfig(), 1 );
    MutexLock const lock = LockMutex( connector.GetMutex() );
    SACommand current( &connector.GetConnection( lock ), "select current_schema() as s" );
    current.Execute();
    ASSERT_TRUE( current.FetchNext() );
    EXPECT_EQ( current.Field( "s" ).asString(), "Sales_2" );
}

TEST( ServerConnectionStringsTest, PasswordsStoredInTheClearAreProtectedAndStillRead ) {
    ScopedDataProtection const protection;
    MockAppConfig config;
    config.SetString( "SQLConnectionString", "postgres:x" );
    config.SetString( "SQLPWD", "s3cret" );
    config.SetString( "ArchiveSQLPWD", "old-secret" );
    config.SetString( "SQLUID", "u" );
    ProtectDatabasePasswords( config );
    for ( char const* key : { "SQLPWD", "ArchiveSQLPWD" } ) {
        SCOPED_TRACE( key );
        ASSERT_TRUE( config.GetValue( key ).Exists() );
        EXPECT_TRUE( config.GetValue( key ).Get().IsProtectedString() );
        std::ostringstream shown;
        shown << config.GetValue( key ).Get();
        EXPECT_EQ( shown.str().find( "secret" ), std::string::npos ) << shown.str();
    }
    EXPECT_TRUE( config.GetValue( "SQLUID" ).Get().IsString() );
    ServerConnectionStrings const read = ReadServerConnectionStrings( config );
    EXPECT_EQ( read.primary.password, "s3cret" );
    EXPECT_EQ( read.archive.password, "old-secret" );

    // Already protected or absent: nothing changes.
    ProtectDatabasePasswords( config );
    EXPECT_EQ( ReadServerConnectionStrings( config ).primary.password, "s3cret" );
    MockAppConfig empty;
    ProtectDatabasePasswords( empty );
    EXPECT_FALSE( empty.GetValue( "SQLPWD" ).Exists() );
}

TEST( ServerConnectionStringsTest, TheOtherEditionNamesItsOwnDatabases ) {
    MockAppConfig config;
    ServerConnectionStrings const read =
        ReadServerConnectionStrings( config, MakeProductNames( ProductEdition::Belvan, "/opt/x" ) );
    EXPECT_EQ( read.primary.dataSource, "localhost\\SQLEXPRESS@Lumerist" );
    EXPECT_EQ( read.primary.selectDatabase, "use Lumerist" );
    EXPECT_EQ( read.archive.dataSource, "localhost\\SQLEXPRESS@Lumerist_Archive" );
    EXPECT_EQ( read.archive.selectDatabase, "use Lumerist_Archive" );

    // The own edition through the same path: "_archive".
    ServerConnectionStrings const own =
        ReadServerConnectionStrings( config, MakeProductNames( ProductEdition::Korvel, "/opt/x" ) );
    EXPECT_EQ( own.archive.dataSource, "localhost\\SQLEXPRESS@korvel_archive" );
    EXPECT_EQ( own.archive.selectDatabase, "use korvel_archive" );
}
