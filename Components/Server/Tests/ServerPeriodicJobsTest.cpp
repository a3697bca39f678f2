// ServerPeriodicJobsTest.cpp - the server's periodic jobs: the defaults and chains of their
// settings, their order, kinds and interval keys, and jobs running against a server built in
// process over PostgreSQL.

#include "Server/Core/ServerPeriodicJobs.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Config/ClientSettings.h"
#include "Config/MockAppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Cryptosystem/Tests/CryptoTestFiles.h"
#include "Foundation/ProductNames.h"
#include "Messages/QueryMessage.h"
#include "Runtime/PeriodicJobCollection.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "Server/Core/KorvelServer.h"
#include "Server/Core/KorvelServerImpl.h"
#include "Server/Core/MessageReflector.h"
#include "Server/Core/SQLGetServerHashMessage.h"
#include "Server/Core/ServerComponentFactory.h"
#include "Server/Database/ServerConnectionStrings.h"
#include "Server/Results/ResultCacheSerializer.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/Tests/ChunkHandlerTestSupport.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "TestSupport/Eventually.h"
#include "Topology/NetworkConfig.h"

namespace {

// What the getters bound into the jobs yield.
struct BoundValues {
    unsigned registrationsPerSecond;
    unsigned minForceRegistrationsPerSecond;
    unsigned isoMinForceRegistrationsPerSecond;
    unsigned minForceRegistrationInterval;
    double isoMinForceRegistrationInterval;
    double garbageCollectionAge;
    double garbageCollectionInterval;
    unsigned catalogMinute;
    unsigned catalogHour;
    unsigned catalogDay;
};

BoundValues Read( ServerJobSettings const& made ) {
    CronSchedule const schedule = made.cleanDownloadCatalogSchedule->MakeSchedule();
    return BoundValues{ ( *made.registrationsPerSecond )(),
                        ( *made.minForceRegistrationsPerSecond )(),
                        ( *made.isoMinForceRegistrationsPerSecond )(),
                        ( *made.minForceRegistrationInterval )(),
                        ( *made.isoMinForceRegistrationInterval )().Seconds(),
                        ( *made.garbageCollectionAge )().Seconds(),
                        ( *made.garbageCollectionInterval )().Seconds(),
                        schedule.minute,
                        schedule.hour,
                        schedule.dayOfWeek };
}

struct NumberSetting {
    char const* name;
    unsigned value;
};

}  // namespace

TEST( ServerJobSettingsTest, DefaultsChainAndSchedulesAreCapped ) {
    struct Case {
        char const* label;
        std::vector<NumberSetting> stored;
        BoundValues expected;
    };

    Case const cases[] = {
        { "defaults", {}, { 10, 10, 10, 10, 10, 43200, 10800, 0, 2, 0 } },
        // 0 means a day.
        { "reset interval 0",
          { { "network_reset_interval", 0 } },
          { 10, 10, 10, 10, 10, 43200, 10800, 0, 2, 0 } },
        { "reset interval of an hour",
          { { "network_reset_interval", 3600 } },
          { 10, 10, 10, 10, 10, 1800, 450, 0, 2, 0 } },
        { "own garbage settings win",
          { { "network_reset_interval", 3600 },
            { "garbage_collection_age", 5 },
            { "garbage_collection_interval", 7 } },
          { 10, 10, 10, 10, 10, 5, 7, 0, 2, 0 } },
        { "registrations alone",
          { { "registrations_per_second", 25 } },
          { 25, 25, 25, 10, 10, 43200, 10800, 0, 2, 0 } },
        { "forced count set",
          { { "registrations_per_second", 25 }, { "min_force_registrations_per_second", 7 } },
          { 25, 7, 7, 10, 10, 43200, 10800, 0, 2, 0 } },
        { "iso values set",
          { { "min_force_registrations_per_second", 7 },
            { "iso_min_force_registrations_per_second", 3 },
            { "min_force_registration_interval", 30 },
            { "iso_min_force_registration_interval", 4 } },
          { 10, 7, 3, 30, 4, 43200, 10800, 0, 2, 0 } },
        { "interval chain",
          { { "min_force_registration_interval", 30 } },
          { 10, 10, 10, 30, 30, 43200, 10800, 0, 2, 0 } },
        { "schedule over its maxima",
          { { "clean_download_catalog_day_of_week", 9 },
            { "clean_download_catalog_hour", 30 },
            { "clean_download_catalog_minute", 75 } },
          { 10, 10, 10, 10, 10, 43200, 10800, 59, 23, 6 } },
        { "schedule within",
          { { "clean_download_catalog_day_of_week", 3 },
            { "clean_download_catalog_hour", 4 },
            { "clean_download_catalog_minute", 5 } },
          { 10, 10, 10, 10, 10, 43200, 10800, 5, 4, 3 } },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.label );
        ClientSettings server;
        ClientSettingsCollection settings( server );
        ServerJobSettings const made = MakeServerJobSettings( settings, server, "/srv/korvel" );
        for ( NumberSetting const& setting : c.stored ) {
            server.SetSetting( setting.name, setting.value, false );
        }
        // Made before the values were stored: only a refresh shows them, chains included.
        settings.RefreshAll();
        BoundValues const got = Read( made );
        EXPECT_EQ( got.registrationsPerSecond, c.expected.registrationsPerSecond );
        EXPECT_EQ( got.minForceRegistrationsPerSecond, c.expected.minForceRegistrationsPerSecond );
        EXPECT_EQ( got.isoMinForceRegistrationsPerSecond,
                   c.expected.isoMinForceRegistrationsPerSecond );
        EXPECT_EQ( got.minForceRegistrationInterval, c.expected.minForceRegistrationInterval );
        EXPECT_EQ( got.isoMinForceRegistrationInterval,
                   c.expected.isoMinForceRegistrationInterval );
        EXPECT_EQ( got.garbageCollectionAge, c.expected.garbageCollectionAge );
        EXPECT_EQ( got.garbageCollectionInterval, c.expected.garbageCollectionInterval );
        EXPECT_EQ( got.catalogMinute, c.expected.catalogMinute );
        EXPECT_EQ( got.catalogHour, c.expected.catalogHour );
        EXPECT_EQ( got.catalogDay, c.expected.catalogDay );
        EXPECT_EQ( ( *made.isolatedSubnetsPath )(), "/srv/korvel/IsolatedSubnets.txt" );
        EXPECT_EQ( ( *made.separatedSubnetsPath )(), "/srv/korvel/SeparatedSubnets.txt" );
        EXPECT_EQ( ( *made.actionSchedulerActionLimit )(), 10u );
        EXPECT_EQ( ( *made.exportFileMaxAge )().Seconds(), 10800.0 * 60 );
        EXPECT_EQ( ( *made.cleanDownloadCatalogGracePeriod )().Seconds(), 23.0 * 3600 );
        EXPECT_EQ( ( *made.cleanPackagesGracePeriod )().Seconds(), 23.0 * 3600 );
    }
}

// A job thread reading a subnet-file path while the loop thread refreshes it always gets one of
// the texts stored, whole.
TEST( ServerJobSettingsTest, APathReadDuringRefreshesIsAlwaysWhole ) {
    ClientSettings server;
    ClientSettingsCollection settings( server );
    ServerJobSettings const made = MakeServerJobSettings( settings, server, "/srv" );
    std::string const first( 300, 'a' );
    std::string const second( 700, 'b' );
    server.SetSetting( "isolated_subnets_path", first, false );
    settings.RefreshAll();
    std::atomic<bool> done{ false };
    std::atomic<unsigned> torn{ 0 };
    std::atomic<unsigned> reads{ 0 };
    std::thread reader( [&] {
        while ( !done.load() ) {
            std::string const path = ( *made.isolatedSubnetsPath )();
            if ( path != first && path != second ) {
                ++torn;
            }
            ++reads;
        }
    } );
    for ( unsigned i = 0; i < 2000 || reads.load() < 100; ++i ) {
        server.SetSetting( "isolated_subnets_path", i % 2 == 0 ? second : first, false );
        settings.RefreshAll();
    }
    done = true;
    reader.join();
    EXPECT_EQ( torn.load(), 0u );
}

namespace {

// One row of the jobs' table: its interval key (none for constant and scheduled jobs), unit and
// default count.
struct ExpectedJob {
    char const* name;
    ServerJobKind kind;
    char const* key;
    double unit;
    unsigned defaultCount;
};

constexpr double kMs = 0.001;
constexpr double kS = 1;
constexpr double kMin = 60;
constexpr double kH = 3600;
constexpr ServerJobKind kFixed = ServerJobKind::Fixed;
constexpr ServerJobKind kBaton = ServerJobKind::Baton;
constexpr ServerJobKind kConstant = ServerJobKind::Constant;

std::vector<ExpectedJob> ExpectedJobs( unsigned chunkJobs ) {
    std::vector<ExpectedJob> jobs = {
        { "checkBatonThread", kFixed, "check_baton_interval", kS, 60 },
        { "reportClusterThread", kFixed, "send_batch_interval", kS, 1 },
        { "reportBatchThread", kFixed, "process_cache_batch_interval", kS, 1 },
        { "stringClusterThread", kFixed, "send_string_batch_interval", kS, 1 },
        { "registrationClusterThread", kFixed, "send_registration_batch_interval", kS, 1 },
        // The key's spelling is what stored settings use.
        { "pusherThread", kFixed, "push_contol_interval", kS, 7 },
        { "parsingJobsThread", kFixed, "parsing_job_interval", kS, 1 },
        { "isoSubnetsThread", kFixed, "load_isolated_subnets_interval", kS, 60 },
        { "sepSubnetsThread", kFixed, "load_separated_subnets_interval", kS, 60 },
        { "stringRefreshThread", kFixed, "string_cache_refresh_interval", kS, 1 },
        { "stringFlushAndSwapThread", kFixed, "string_flush_and_swap_interval", kS, 1 },
        { "actionHistoryRefreshThread", kFixed, "action_history_refresh_interval", kS, 10 },
        { "requestCacheCleanThread", kFixed, "soap_request_cache_cleanup_interval", kS, 10 },
        { "userRefreshThread", kFixed, "soap_user_refresh_interval", kS, 10 },
        { "authRefreshThread", kFixed, "soap_auth_refresh_interval", kS, 10 },
        { "savedActionRefreshThread", kFixed, "soap_saved_action_refresh_interval", kS, 10 },
        { "systemStatusSaveThread", kFixed, "soap_system_status_save_interval", kS, 300 },
        { "serverDiagRefreshThread", kFixed, "server_diag_refresh_interval", kS, 60 },
        { "WriteInfoToDiskThread", kFixed, "info_export_interval_minutes", kMin, 60 },
        { "sendIsoThread", kFixed, "launch_isolated_interval", kS, 1 },
        { "sendKeepAliveThread", kFixed, "launch_keep_alive_interval", kS, 1 },
        { "archiveThread", kBaton, "launch_archive_interval", kS, 15 },
        { "actionThread", kBaton, "launch_action_scheduler_interval", kS, 10 },
        // Hours between purges, not an hour of the day.
        { "purgeDataFromDatabaseThread", kBaton, "clean_database_hour", kH, 24 },
        { "cleanDatabaseThread", kBaton, "clean_database_interval", kS, 3600 },
        { "saveResultsThread", kFixed, "save_result_cache_interval", kS, 3600 },
        { "cleanResultsThread", kFixed, "clean_result_cache_interval", kS, 600 },
        { "packageThread", kFixed, "launch_load_package_files_interval", kS, 10 },
        { "packageCheckThread", kFixed, "launch_check_package_files_interval", kS, 3600 },
    };
    for ( unsigned i = 0; i < chunkJobs; ++i ) {
        static std::vector<std::string> const names = {
            "processChunkRequestsThread0", "processChunkRequestsThread1",
            "processChunkRequestsThread2", "processChunkRequestsThread3" };
        jobs.push_back(
            { names.at( i ).c_str(), kFixed, "process_chunk_requests_interval_in_ms", kMs, 10 } );
    }
    std::vector<ExpectedJob> const rest = {
        // Half and an eighth of a day by default.
        { "garbageThread", kFixed, "garbage_collection_interval", kS, 10800 },
        { "loadQuestionsThread", kConstant, nullptr, kS, 1 },
        { "loadActionsThread", kConstant, nullptr, kS, 1 },
        { "loadStringRetriesThread", kConstant, nullptr, kS, 1 },
        { "loadSensorsThread", kConstant, nullptr, kS, 1 },
        { "loadPackagesThread", kConstant, nullptr, kS, 1 },
        { "loadValuesAndSettingsThread", kConstant, nullptr, kS, 1 },
        { "updateDirtyFlagsThread", kFixed, "update_dirty_flags_interval", kS, 1 },
        { "loadConfigThread", kFixed, "load_network_config_interval", kS, 60 },
        { "loadAutoUpdateThread", kFixed, "load_auto_update_interval", kS, 67 },
        { "writeDatabaseBufferThread", kFixed, "write_network_config_interval", kS, 10 },
        { "consoleSettingsThread", kFixed, "console_settings_refresh_minutes", kMin, 1 },
        { "updatePreviewSensorsThread", kFixed, "update_preview_sensors_minutes", kMin, 1 },
        { "exportFolderCleanThread", kFixed, "clean_export_folder_minutes", kMin, 10 },
        { "ldapSynchronizeUsersAndGroupsThread", kBaton,
          "ldap_synchronize_users_and_groups_minutes", kMin, 5 },
        { "updateModuleImpliedPrivilegesThread", kBaton, "update_module_implied_privileges_seconds",
          kS, 60 },
        { "createSensorStatsThread", kFixed, "create_sensor_stats_interval", kMin, 1 },
        { "processSensorStatsThread", kFixed, "process_sensor_stats_interval", kS, 10 },
        { "cleanDownloadCatalogThread", ServerJobKind::Scheduled, nullptr, 0, 0 },
        { "cleanPackagesThread", kBaton, "clean_packages_hours", kH, 24 },
    };
    jobs.insert( jobs.end(), rest.begin(), rest.end() );
    return jobs;
}

// A server started in process from a folder with its root key pair made by openssl, settings
// that name a fresh database with the server's schema and listening addresses on the loopback
// interface; beside it a reflector and the run loop's settings, as the run loop has them.
class ServerPeriodicJobsTest : public testing::Test {
protected:
    ServerPeriodicJobsTest() : m_settings( m_serverSettings ) {
        static bool const started = InitializeCryptosystemNoFIPS();
        (void)started;
        Posix::InstallEmptySignalAction( SIGUSR1 );
        Posix::InstallEmptySignalAction( SIGPIPE );
        SQLConnectionStrings const strings = FreshPostgresStrings( ServerSchema() );
        m_config.SetString( "Path", Folder() );
        m_config.SetString( "SQLConnectionString", "postgres:" + strings.dataSource );
        m_config.SetString( "SQLUID", strings.userName );
        m_config.SetString( "SQLPWD", "secret" );
        m_config.SetString( "ServerName", "127.0.0.1" );
        m_config.SetNumeric( "ServerPort", 0 );
        m_config.SetString( "ServerSOAPName", "127.0.0.1" );
        m_config.SetNumeric( "ServerSOAPPort", 0 );
        m_config.SetNumeric( "Concurrency", 2 );
        m_config.SetNumeric( "SOAPConcurrency", 2 );
        std::string const name = GetServerKeyNameString();
        m_folder.Shell( "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " +
                        name + ".pvk && openssl pkey -in " + name +
                        ".pvk -pubout -outform DER -out " + name +
                        ".pub && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                        "-out SOAPServer.key" );
        m_server = std::make_unique<KorvelServerImpl>( GetKorvelServer(), m_stop, m_threads,
                                                       m_config, m_components );
        m_server->Initialize();
        m_serverHash = std::make_unique<SQLGetServerHashMessage>( m_server->GetSqlNetConfig() );
        m_reflector = std::make_unique<MessageReflector>(
            m_server->GetClock(), m_server->GetThreadModel(), m_server->GetNetwork(),
            m_server->GetNetConfig(), *m_serverHash, m_stop );
    }

    ~ServerPeriodicJobsTest() override {
        m_jobs.reset();
        m_reflector.reset();
        m_server->Shutdown();
    }

    std::string Folder() const {
        std::string folder = m_folder.Path( "" );
        folder.pop_back();
        return folder;
    }

    std::vector<ServerJobSpec> MakeJobs() {
        return MakeServerPeriodicJobs( m_settings, m_serverSettings, *m_server, *m_reflector );
    }

    PeriodicJobCollection& RegisterJobs() {
        m_jobs = std::make_unique<PeriodicJobCollection>( m_server->GetClock(),
                                                          m_server->GetThreadModel(), m_stop );
        AddServerPeriodicJobs( *m_jobs, MakeJobs() );
        return *m_jobs;
    }

    bool Recorded( std::string const& call ) {
        std::vector<std::string> const calls = m_components.Record().Calls();
        return std::find( calls.begin(), calls.end(), call ) != calls.end();
    }

    CryptoTestFolder m_folder;
    MockAppConfig m_config;
    Posix::ThreadModel m_threads;
    StopEvent m_stop;
    ServerComponentFactory m_components;
    std::unique_ptr<KorvelServerImpl> m_server;
    std::unique_ptr<SQLGetServerHashMessage> m_serverHash;
    std::unique_ptr<MessageReflector> m_reflector;
    ClientSettings m_serverSettings;
    ClientSettingsCollection m_settings;
    std::unique_ptr<PeriodicJobCollection> m_jobs;
};

// Against the defaults, or against the values stored by key.
void ExpectTable( std::vector<ServerJobSpec> const& specs,
                  std::vector<ExpectedJob> const& expected,
                  std::map<std::string, unsigned> const& stored ) {
    ASSERT_EQ( specs.size(), expected.size() );
    for ( std::size_t i = 0; i < specs.size(); ++i ) {
        ExpectedJob const& want = expected[i];
        ServerJobSpec const& spec = specs[i];
        SCOPED_TRACE( want.name );
        EXPECT_EQ( spec.name, want.name );
        EXPECT_EQ( spec.kind, want.kind );
        EXPECT_TRUE( spec.work );
        switch ( want.kind ) {
        case ServerJobKind::Constant:
            EXPECT_EQ( spec.constantInterval.Seconds(), want.unit * want.defaultCount );
            break;
        case ServerJobKind::Fixed:
        case ServerJobKind::Baton: {
            ASSERT_NE( spec.interval, nullptr );
            auto const found = stored.find( want.key );
            double const count = found != stored.end() ? found->second : want.defaultCount;
            EXPECT_DOUBLE_EQ( ( *spec.interval )().Seconds(), want.unit * count );
            break;
        }
        case ServerJobKind::Scheduled:
            ASSERT_TRUE( spec.schedule.has_value() );
            break;
        }
    }
}

}  // namespace

TEST_F( ServerPeriodicJobsTest, JobsInOrderWithTheirKindsKeysAndDefaults ) {
    std::vector<ServerJobSpec> const specs = MakeJobs();
    std::vector<ExpectedJob> const expected = ExpectedJobs( 1 );
    ASSERT_EQ( expected.size(), 50u );
    ExpectTable( specs, expected, {} );
    CronSchedule const catalog = specs.at( 48 ).schedule->MakeSchedule();
    EXPECT_EQ( catalog.minute, 0u );
    EXPECT_EQ( catalog.hour, 2u );
    EXPECT_EQ( catalog.dayOfWeek, 0u );

    // Every interval key is read: each stored as 1000 plus its row's index.
    std::map<std::string, unsigned> stored;
    for ( std::size_t i = 0; i < expected.size(); ++i ) {
        if ( expected[i].key != nullptr ) {
            stored[expected[i].key] = unsigned( 1000 + i );
            m_serverSettings.SetSetting( expected[i].key, unsigned( 1000 + i ), false );
        }
    }
    m_settings.RefreshAll();
    ExpectTable( specs, expected, stored );

    // Four subnet throttles (three in the file beside the default one) give four chunk-request
    // jobs.
    std::string const throttleFile = Folder() + "/FourThrottles.txt";
    std::ofstream( throttleFile ) << "BeginThrottle\n10.1.0.0/16\nEndThrottle\n"
                                     "BeginThrottle\n10.2.0.0/16\nEndThrottle\n"
                                     "BeginThrottle\n10.3.0.0/16\nEndThrottle\n";
    RequestFileChunksHandler& chunks = m_server->GetRequestFileChunksHandler();
    chunks.GetThrottles().LoadThrottleSubnets( throttleFile, m_stop );
    ASSERT_EQ( chunks.GetThrottleCount(), 4u );
    std::vector<ServerJobSpec> const four = MakeJobs();
    ExpectTable( four, ExpectedJobs( 4 ), stored );

    // In the collection in the same order, baton jobs marked and the catalog cleaner scheduled.
    PeriodicJobCollection& jobs = RegisterJobs();
    ASSERT_EQ( jobs.Size(), four.size() );
    for ( ExpectedJob const& want : ExpectedJobs( 4 ) ) {
        SCOPED_TRACE( want.name );
        PeriodicJobThread* const job = jobs.FindJob( want.name );
        ASSERT_NE( job, nullptr );
        EXPECT_EQ( job->IsBatonOnly(), want.kind == kBaton );
        EXPECT_EQ( dynamic_cast<ScheduledPeriodicJobThread*>( job ) != nullptr,
                   want.kind == ServerJobKind::Scheduled );
        EXPECT_FALSE( job->IsRunning() );
    }
}

TEST_F( ServerPeriodicJobsTest, JobsRunOnTheServerAndBatonJobsFollowTheFlag ) {
    // Kept from running, their threads up, until the report is folded.
    m_serverSettings.SetSetting( "save_result_cache_interval", 0u, false );
    m_serverSettings.SetSetting( "clean_result_cache_interval", 0u, false );
    SQLQueryMessage& results = m_server->GetQueryMsgHandler();
    QueryMessage report( 3, 4, 10, 1, 1, AbsoluteTime( 1e9 ), {}, {}, false, 4, 2, 10, 0, 0, 0, 0,
                         64000, 10, 10, 5, {}, { 11 }, {}, { TimeDifference( 0 ) }, false, false );
    QueryMessage::SelectResult row;
    row.pluralFlags = { 0 };
    row.singularResults = { 100 };
    row.computerID = 1;
    report.MutableSelectResults() = { row };
    results.AddToCacheBatch( report );
    // An agent's request for a chunk the server does not hold, waiting for the chunk job.
    std::shared_ptr<ChunkServiceTesting::AgentConnection> const agent =
        ChunkServiceTesting::NewAgent( 1 );
    m_server->GetRequestFileChunksHandler().RequestChunksMessageHandler(
        RequestChunksMessage( { DownloadChunkID( AllAsArray( Bytes( 64, 0xEE ) ) ) }, 1, 1, false ),
        *agent, nullptr );

    PeriodicJobCollection& jobs = RegisterJobs();
    jobs.RefreshAndStartOrCycle( TimeDifference( 0 ), false );
    // The cache job folds the queued report.
    EXPECT_TRUE( Eventually( [&] { return results.GetReportCount( 10 ) == 1; } ) );
    // Stand-ins of jobs that run at their start.
    EXPECT_TRUE(
        Eventually( [&] { return Recorded( "QuestionParser::CheckForStringUpdates" ); } ) );
    // The chunk job answers the agent (no chunk, then the back-off reply) and shuts its
    // connection.
    EXPECT_TRUE( Eventually( [&] { return agent->shutdowns.load() == 1; } ) );
    EXPECT_EQ( agent->Provisions().size(), 1u );
    EXPECT_TRUE( jobs.FindJob( "saveResultsThread" )->IsRunning() );
    boost::filesystem::path const file = Folder() + "/ResultCache3.txt";
    EXPECT_FALSE( boost::filesystem::exists( file ) );
    // No baton: its jobs stay stopped.
    EXPECT_FALSE( jobs.FindJob( "actionThread" )->IsRunning() );
    EXPECT_FALSE( Recorded( "ActionScheduler::ScheduleActionsNowCallback" ) );

    // A new interval applies from the next refresh: the save job, never run, runs at once.
    m_serverSettings.SetSetting( "save_result_cache_interval", 1u, false );
    m_settings.RefreshAll();
    jobs.RefreshAndStartOrCycle( TimeDifference( 0 ), true );
    EXPECT_TRUE( Eventually( [&] { return boost::filesystem::exists( file ); } ) );
    EXPECT_TRUE( jobs.FindJob( "actionThread" )->IsRunning() );
    EXPECT_TRUE(
        Eventually( [&] { return Recorded( "ActionScheduler::ScheduleActionsNowCallback" ); } ) );
    EXPECT_TRUE( jobs.FindJob( "cleanPackagesThread" )->IsRunning() );

    // The baton gone, the baton jobs stop again; the others keep running.
    jobs.RefreshAndStartOrCycle( TimeDifference( 0 ), false );
    EXPECT_FALSE( jobs.FindJob( "actionThread" )->IsRunning() );
    EXPECT_FALSE( jobs.FindJob( "cleanPackagesThread" )->IsRunning() );
    EXPECT_TRUE( jobs.FindJob( "reportBatchThread" )->IsRunning() );

    // What the save job wrote reads back under the database's epoch.
    jobs.StopAndDeleteAll();
    std::string epoch;
    ResultCacheMap caches;
    RecentSQIDMap recent;
    ResultCacheSerializer( Folder() ).Read( epoch, caches, recent );
    EXPECT_EQ( epoch, results.GetDatabaseEpoch() );
}
