// PackageCleanersTest.cpp - the download catalogue cleaner over the real chunk handler and the
// package cleaner over a real database: marking, grace periods, re-activation, unknown files,
// temporary, orphaned and expired URL packages.

#include <ctime>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Foundation/StringUtilities.h"
#include "Server/FileChunks/DownloadCatalogCleaner.h"
#include "Server/FileChunks/PackageCleaner.h"
#include "Server/FileChunks/ServerPackageManager.h"
#include "Server/Tests/ChunkHandlerTestSupport.h"
#include "Server/Tests/FileServiceTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

using ChunkServiceTesting::ChunkHandlerTest;

// Records the deletions it makes.
class RecordingPackageManager : public DatabasePackageManager {
public:
    using DatabasePackageManager::DatabasePackageManager;

    void DeletePackage( SQLConnector& connector, std::uint32_t packageId ) override {
        deletions.push_back( "package " + std::to_string( packageId ) );
        DatabasePackageManager::DeletePackage( connector, packageId );
    }

    void DeletePackageFile( SQLConnector& connector,
                            std::uint32_t packageId,
                            std::uint32_t packageFileId ) override {
        deletions.push_back( "file " + std::to_string( packageFileId ) + " of " +
                             std::to_string( packageId ) );
        DatabasePackageManager::DeletePackageFile( connector, packageId, packageFileId );
    }

    std::vector<std::string> deletions;
};

class PackageCleanersTest : public ChunkHandlerTest {
protected:
    PackageCleanersTest() { MakeHandler(); }

    std::string One( std::string const& query ) {
        std::vector<std::string> const rows = RowsFromOutside( query );
        return rows.empty() ? std::string( "<none>" ) : rows.front();
    }

    // A package with one file of the content, loaded by this server and recorded; the file's
    // download identifier.
    DownloadIdentifier Loaded( unsigned id, std::string const& content ) {
        std::string const staged = m_folder.GetPath().string() + "/staged" + std::to_string( id );
        StringToFile( content, staged );
        DownloadIdentifier const made = m_handler->CollectionForTesting().MakeFileAvailable(
            staged, Interval<AbsoluteTime>{ Never(), Never() } );
        StringToFile( content, DownloadFolder() + "/" + made.Name() );
        std::ostringstream text;
        text << made;
        std::string const n = std::to_string( id );
        Run( "insert into packages ( id, name ) values ( " + n + ", 'p" + n +
             "' ); insert into package_files ( id, hash, size ) values ( " + n + ", " +
             Quoted( made.Name() ) + ", " + std::to_string( content.size() ) +
             " ); insert into packages_package_files ( package_id, package_file_id ) values ( " +
             n + ", " + n + " ); insert into server_package_files ( server_name, "
             "package_file_id, dlid, status ) values ( 'srv', " + n + ", " + Quoted( text.str() ) +
             ", 200 )" );
        return made;
    }

    static AbsoluteTime Never() { return AbsoluteTime( std::numeric_limits<double>::infinity() ); }

    AbsoluteTime ExpirationOf( DownloadIdentifier const& id ) {
        for ( DownloadStatus const& s : m_handler->StatusOfCompleteDownloads() ) {
            if ( s.identifier == id ) {
                return s.expiration.start;
            }
        }
        return AbsoluteTime( -1 );
    }

    void Clean() {
        RunDownloadCatalogCleaner( m_packages, *m_handler, m_handlerClock, m_grace, m_stop );
    }

    bool m_cryptosystem = StartFileServiceCryptosystem();
    RecordingPackageManager m_packages{ m_pool };
    GetterFunc<TimeDifference> m_grace{ [] { return TimeDifference( 3600 ); } };
};

TEST_F( PackageCleanersTest, UnneededDownloadsExpireAfterTheGracePeriodUnlessNeededAgain ) {
    DownloadIdentifier const kept = Loaded( 1, "needed all along" );
    DownloadIdentifier const dropped = Loaded( 2, "needed by a deleted package" );
    DownloadIdentifier const back = Loaded( 3, "needed again later" );
    Run( "update packages set deleted_flag = 1 where id in ( 2, 3 )" );

    AbsoluteTime const first = m_handlerClock.Now();
    Clean();
    EXPECT_EQ( ExpirationOf( kept ), Never() );
    EXPECT_EQ( ExpirationOf( dropped ), first + TimeDifference( 3600 ) );
    EXPECT_EQ( ExpirationOf( back ), first + TimeDifference( 3600 ) );

    // Within the grace period nothing goes; the package of the third comes back meanwhile.
    m_handlerClock.Advance( 3600 );
    Clean();
    EXPECT_EQ( m_handler->StatusOfCompleteDownloads().size(), 3u );
    Run( "update packages set deleted_flag = 0 where id = 3" );
    m_handlerClock.Advance( 1 );
    Clean();
    EXPECT_EQ( ExpirationOf( dropped ), AbsoluteTime( -1 ) );
    EXPECT_FALSE( fs::exists( DownloadFolder() + "/" + dropped.Name() ) );
    // Needed again: its mark is taken off, and it stays for good.
    EXPECT_EQ( ExpirationOf( back ), Never() );
    EXPECT_TRUE( fs::exists( DownloadFolder() + "/" + back.Name() ) );
    m_handlerClock.Advance( 100000 );
    Clean();
    EXPECT_EQ( ExpirationOf( back ), Never() );
    EXPECT_EQ( ExpirationOf( kept ), Never() );
}

TEST_F( PackageCleanersTest, WithNoNeededDownloadsNothingIsTouched ) {
    DownloadIdentifier const loaded = Loaded( 1, "content" );
    // Recorded with an error on the only server: not cached.
    Run( "update server_package_files set dlid = 'ERROR: File missing'" );
    CapturedLog log;
    Clean();
    EXPECT_TRUE( log.Contains( "Active package download ID list was empty." ) );
    EXPECT_EQ( ExpirationOf( loaded ), Never() );
}

TEST_F( PackageCleanersTest, UnknownOldFilesOfTheCollectionFolderGoAndItsOwnFilesStay ) {
    Loaded( 1, "content" );
    std::string const cache = DownloadFolder() + "/Cache/";
    std::time_t const now =
        static_cast<std::time_t>( ( m_handlerClock.Now() - Time_t_to_AbsoluteTime( 0 ) ).Seconds() );
    StringToFile( "stray", cache + "stray" );
    fs::last_write_time( cache + "stray", now - 10 );
    StringToFile( "new", cache + "future" );
    fs::last_write_time( cache + "future", now + 1000 );
    std::set<std::string> before;
    for ( fs::directory_iterator i( cache ), end; i != end; ++i ) {
        fs::last_write_time( i->path(), now - 10 );
        before.insert( i->path().filename().string() );
    }
    fs::last_write_time( cache + "future", now + 1000 );
    ASSERT_EQ( before.count( "Catalog" ), 1u );
    Clean();
    std::set<std::string> after;
    for ( fs::directory_iterator i( cache ), end; i != end; ++i ) {
        after.insert( i->path().filename().string() );
    }
    before.erase( "stray" );
    EXPECT_EQ( after, before );
}

class PackageCleanerTest : public PackageCleanersTest {
protected:
    // 2030-01-01T00:00:00Z.
    AbsoluteTime const m_now = Time_t_to_AbsoluteTime( 1893456000 );

    void Action( unsigned id, unsigned package, std::string const& start, unsigned expireSeconds,
                 bool stopped ) {
        std::string const n = std::to_string( id );
        Run( "insert into actions ( id, content_id, start_time, expire_seconds ) values ( " + n +
             ", " + std::to_string( package ) + ", '" + start + "', " +
             std::to_string( expireSeconds ) + " )" +
             ( stopped ? "; insert into action_stops ( action_id ) values ( " + n + " )" : "" ) );
    }

    void Package( unsigned id, unsigned source, std::string const& lastUpdate = "2030-01-01" ) {
        Run( "insert into packages ( id, name, source_id, last_update ) values ( " +
             std::to_string( id ) + ", 'pkg" + std::to_string( id ) + "', " +
             std::to_string( source ) + ", '" + lastUpdate + "' )" );
    }

    std::string Deleted( std::string const& table ) {
        std::string ids;
        for ( std::string const& id :
              RowsFromOutside( "select id from korvel." + table + " where deleted_flag = 1 order by id" ) ) {
            ids += ( ids.empty() ? "" : "," ) + id;
        }
        return ids;
    }

    void RunCleaner() { PackageCleaner( m_pool, m_packages, m_grace, m_handlerClock ).Run( m_now, m_stop ); }
};

TEST_F( PackageCleanerTest, TemporaryPackagesGoWhenNoActionOrSavedActionNeedsThem ) {
    for ( unsigned id = 10; id <= 16; ++id ) {
        Package( id, 1 );
    }
    Package( 17, 0 );  // not temporary
    // 10: no action.
    Action( 1, 11, "2029-12-31 23:00", 7200, true );   // stopped
    Action( 2, 12, "2029-12-31 23:00", 7200, true );   // one stopped,
    Action( 3, 12, "2029-12-31 23:00", 7200, false );  // one valid: stays
    Action( 4, 13, "2029-01-01", 3600, false );        // expired
    Action( 5, 14, "2029-01-01", 3600, true );         // of a recurring saved action
    Action( 6, 15, "2029-01-01", 3600, true );         // of a one-shot saved action without end
    Action( 7, 16, "2029-12-31 22:30", 1800, false );  // expired, but within the grace period
    Run( "insert into saved_actions ( id, issue_seconds, start_time ) values ( 1, 3600, "
         "'2029-01-01' ), ( 2, 0, '2029-01-01' ); insert into saved_actions_actions values "
         "( 1, 5 ), ( 2, 6 )" );
    RunCleaner();
    EXPECT_EQ( Deleted( "packages" ), "10,11,13" );
    EXPECT_EQ( RowsFromOutside( "select object_id || ':' || audit_type || ':' || name from "
                                "korvel.packages_audit order by object_id" ),
               ( std::vector<std::string>{ "10:2:pkg10", "11:2:pkg11", "13:2:pkg13" } ) );
}

TEST_F( PackageCleanerTest, FilesWithoutALivePackageAreDeletedOncePerPackage ) {
    Package( 1, 0 );
    Package( 3, 0 );
    Package( 7, 0 );
    Run( "update packages set deleted_flag = 1 where id in ( 3, 7 ); "
         "insert into package_files ( id ) values ( 1 ), ( 2 ), ( 3 ); "
         "insert into packages_package_files ( package_id, package_file_id ) values "
         "( 1, 1 ), ( 3, 1 ), ( 7, 2 ), ( 3, 2 )" );
    RunCleaner();
    EXPECT_EQ( Deleted( "package_files" ), "2,3" );
    EXPECT_EQ( m_packages.deletions,
               ( std::vector<std::string>{ "file 2 of 3", "file 2 of 7", "file 3 of 0" } ) );
}

TEST_F( PackageCleanerTest, URLPackagesUnusedForTheirEntrysExpiryTimeGo ) {
    Run( "insert into white_listed_urls ( id, url, expire_seconds ) values ( 1, 'u', 3600 ), "
         "( 2, 'v', 0 )" );
    Package( 1, 0, "2029-12-31 23:00:00" );  // exactly the expiry time ago: stays
    Package( 2, 0, "2029-12-31 22:59:59" );  // a second more: goes
    Package( 3, 0, "2029-12-31 22:00:00" );  // but asked for since: stays
    Package( 4, 0, "2020-01-01" );           // an entry that never expires
    Run( "insert into package_files ( id, last_request_time ) values ( 1, null ), ( 2, null ), "
         "( 3, '2029-12-31 23:30' ), ( 4, null ); insert into packages_package_files ( "
         "package_id, package_file_id ) values ( 1, 1 ), ( 2, 2 ), ( 3, 3 ), ( 4, 4 ); "
         "insert into white_listed_urls_packages values ( 1, 1 ), ( 1, 2 ), ( 1, 3 ), ( 2, 4 )" );
    RunCleaner();
    EXPECT_EQ( Deleted( "packages" ), "2" );
    EXPECT_EQ( One( "select name from korvel.packages_audit" ), "pkg2" );
}

}  // namespace
