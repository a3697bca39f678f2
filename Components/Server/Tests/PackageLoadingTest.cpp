// PackageLoadingTest.cpp - the package loader over a real database with real keys: which
// packages load, their files, templates and parameters, content signing with its stored tokens,
// verification against the content keys, stops and failures, and the packages' dirty flag.

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Server/Tests/DatabaseFacadeFixture.h"
#include "TestSupport/CapturedLog.h"

namespace {

using OwnedPublicKey = Owned<PublicKey*, DisposeByDeleting>;

// Stopped from its n-th look on (1 = the first).
class StopAfter : public StopInterface {
public:
    explicit StopAfter( unsigned looks ) : m_left( looks ) {}

    bool IsStopped() const override { return m_left.fetch_sub( 1 ) <= 1; }

private:
    mutable std::atomic<int> m_left;
};

std::set<unsigned> Ids( std::map<unsigned, PackageData> const& packages ) {
    std::set<unsigned> ids;
    for ( auto const& entry : packages ) {
        ids.insert( entry.first );
    }
    return ids;
}

std::string N( unsigned value ) {
    return std::to_string( value );
}

class PackageLoadingTest : public DatabaseFacadeTest {
protected:
    PackageLoadingTest() : m_otherKey( NewTestKey() ) {}

    SQLNetConfig& Service() { return m_facade; }

    void AddPackage( unsigned id,
                     std::string const& name,
                     std::string const& command,
                     unsigned source = 0,
                     bool deleted = false ) {
        Run( "insert into packages ( id, name, command_line, source_id, deleted_flag ) values ( " +
             N( id ) + ", '" + name + "', '" + command + "', " + N( source ) + ", " +
             ( deleted ? "1" : "0" ) + " )" );
    }

    // An action in its active period (or expired a day ago) that runs the content.
    void AddAction( unsigned id, unsigned content, bool active, unsigned type = 0 ) {
        Run( "insert into actions ( id, content_id, content_id_type, expiration ) values ( " + N( id ) +
             ", " + N( content ) + ", " + N( type ) + ", getutcdate() " +
             ( active ? "+" : "-" ) + " interval '1 day' )" );
    }

    void AddFile( unsigned fileId,
                  std::string const& hash,
                  std::string const& identifier = "",
                  std::string const& source = "",
                  unsigned seconds = 0 ) {
        Run( "insert into package_files ( id, hash, size, download_identifier, source, "
             "download_seconds ) values ( " +
             N( fileId ) + ", '" + hash + "', 12345678901, '" + identifier + "', '" + source + "', " +
             N( seconds ) + " )" );
    }

    void LinkFile( unsigned packageId, unsigned fileId, std::string const& name ) {
        Run( "insert into packages_package_files ( package_id, package_file_id, file_name ) "
             "values ( " +
             N( packageId ) + ", " + N( fileId ) + ", '" + name + "' )" );
    }

    void AddToken( unsigned packageId, std::string const& token ) {
        Run( "select insert_package_signature( " + N( packageId ) + ", '" + token + "' )" );
    }

    // The content key's token of the text, as the server signs packages.
    std::string ContentToken( std::string const& text ) {
        Owned<AuthenticationCreator*, DisposeByDeleting> const signer(
            m_contentKey->NewSigner( GetProtocol314Hash() ) );
        return MakeTokenString( text, *signer );
    }

    void SetSigning( bool sign, bool required, std::vector<PrivateKey const*> const& keys ) {
        std::vector<OwnedPublicKey> publicKeys;
        for ( PrivateKey const* key : keys ) {
            publicKeys.emplace_back( key->NewPublicKey() );
        }
        Service().SetContentSigningForTesting( sign, required, std::move( publicKeys ) );
    }

    std::map<unsigned, PackageData> Load() {
        Service().DoLoadPackages( m_stop );
        return Service().GetPackagesForTesting();
    }

    std::string Status( std::string const& key ) {
        auto const status = Service().GetPackageStatusForTesting();
        auto const found = status.find( key );
        return found == status.end() ? "(none)" : found->second;
    }

    OwnedPrivateKey m_otherKey;
};

}  // namespace

TEST_F( PackageLoadingTest, WithoutSigningActiveActionsChooseThePackagesWithSigningAllLiveOnesLoad ) {
    AddPackage( 1, "Source", "s" );
    AddPackage( 2, "Derived", "d", 1 );
    AddPackage( 3, "OfAnExpiredAction", "x" );
    AddPackage( 4, "OfNoAction", "x" );
    AddPackage( 5, "Deleted", "x", 0, true );
    // A chain: the action's package brings its source, but not the source's source.
    AddPackage( 6, "Chain", "c", 7 );
    AddPackage( 7, "ChainMiddle", "c", 8 );
    AddPackage( 8, "ChainRoot", "c" );
    AddPackage( 9, "OtherContentType", "x" );
    AddAction( 1, 3, false );
    AddAction( 2, 2, true );
    AddAction( 3, 5, true );
    AddAction( 4, 6, true );
    AddAction( 5, 9, true, 1 );

    struct {
        bool sign;
        std::set<unsigned> ids;
    } const cases[] = {
        { false, { 1, 2, 6, 7 } },
        { true, { 1, 2, 3, 4, 6, 7, 8, 9 } },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.sign );
        SetSigning( c.sign, false, {} );
        std::map<unsigned, PackageData> const packages = Load();
        EXPECT_EQ( Ids( packages ), c.ids );
        EXPECT_EQ( Status( "Packages Loaded" ), N( unsigned( c.ids.size() ) ) );
        EXPECT_TRUE( Service().ArePackagesLoadedForTesting() );
        // Unsigned packages stay unsigned without signing; with it the source packages get tokens.
        for ( auto const& [id, package] : packages ) {
            EXPECT_EQ( package.signature.empty(), !c.sign || package.sourceId != 0 ) << id;
        }
    }
}

TEST_F( PackageLoadingTest, APackageCarriesItsColumnsFilesTemplatesAndParameters ) {
    Run( "insert into content_set ( id, mr_group_id ) values ( 4, 44 )" );
    Run( "insert into packages ( id, name, command_line, command_line_timeout, last_update, "
         "source_id, process_group_flag, verify_group_id, verify_expire_seconds, content_set_id ) "
         "values ( 1, 'Ünïcode', 'cmd /c x', 600, '2026-03-04 05:06:07', 0, 1, 7, 3600, 4 ), "
         "( 2, 'Unloaded', 'x', 0, '2026-01-01', 0, 0, 0, 0, 0 )" );
    SetNumber( "load_packages_interval", 120 );
    AddAction( 1, 1, true );
    DownloadIdentifier const identifier( "ab", "SHA-512",
                                         DownloadChunkID( AllAsArray( std::vector<std::uint8_t>( 64, 7 ) ) ),
                                         { 3 } );
    std::ostringstream identifierText;
    identifierText << identifier;
    AddFile( 10, "h10", identifierText.str() );
    AddFile( 11, "h11", "ERROR: not found" );
    AddFile( 12, "h12", "ERROR" );
    AddFile( 13, "", "", "http://example/feed", 60 );
    Run( "update package_files set deleted_flag = 1 where id = 12" );
    LinkFile( 1, 10, "a.bin" );
    LinkFile( 1, 11, "b.bin" );
    LinkFile( 1, 12, "deleted.bin" );
    LinkFile( 1, 13, "feed.xml" );
    // The unloaded package's file still counts; the same file under another name.
    LinkFile( 2, 10, "other-name.bin" );
    Run( "insert into package_file_templates ( package_id, file_name, hash, source, "
         "download_seconds, deleted_flag ) values ( 1, '$1.txt', '', 'http://t/$1', 60, 0 ), "
         "( 1, 'gone', '', '', 0, 1 ), ( 2, 'unloaded', '', '', 0, 0 )" );
    Run( "insert into package_parameter_values ( package_id, name, value, type ) values "
         "( 1, '$1', 'one', 0 ), ( 1, '$2', 'two', 7 ), ( 2, '$9', 'nine', 0 )" );
    AddToken( 1, "AA" );
    AddToken( 1, "BB" );

    std::map<unsigned, PackageData> const packages = Load();
    ASSERT_EQ( Ids( packages ), ( std::set<unsigned>{ 1 } ) );
    PackageData const& p = packages.at( 1 );
    EXPECT_EQ( p.name, "Ünïcode" );
    EXPECT_EQ( p.command, "cmd /c x" );
    EXPECT_EQ( p.commandTimeout, 600u );
    EXPECT_EQ( p.lastUpdate, AbsoluteTime( 794293567 ) );
    EXPECT_TRUE( p.processGroupFlag );
    EXPECT_EQ( p.verifyGroupId, 7u );
    EXPECT_EQ( p.verifyExpireSeconds, 3600u );
    EXPECT_EQ( p.contentSetGroupId, 44u );
    // The newest signature counts.
    EXPECT_EQ( p.signature, "BB" );

    ASSERT_EQ( p.files.size(), 3u );
    EXPECT_EQ( p.files[0], PackageFileData( "h10", "a.bin", 12345678901u, identifierText.str(), "", 0 ) );
    EXPECT_EQ( p.files[0].downloadIdentifier, identifier );
    // An error text leaves the identifier empty.
    EXPECT_EQ( p.files[1], PackageFileData( "h11", "b.bin", 12345678901u, "", "", 0 ) );
    EXPECT_EQ( p.files[2].source, "http://example/feed" );
    EXPECT_EQ( p.files[2].downloadSeconds, 60u );
    ASSERT_EQ( p.fileTemplates.size(), 1u );
    EXPECT_EQ( p.fileTemplates[0].fileName, "$1.txt" );
    EXPECT_EQ( p.fileTemplates[0].source, "http://t/$1" );
    EXPECT_EQ( p.fileTemplates[0].downloadSeconds, 60u );
    ASSERT_EQ( p.parameterValues.size(), 2u );
    EXPECT_EQ( p.parameterValues[0].type, PackageParameterValue::AllFields );
    EXPECT_EQ( p.parameterValues[1].value, "two" );
    EXPECT_EQ( p.parameterValues[1].type, PackageParameterValue::NameAndCommand );

    std::map<unsigned, PackageFileData> const files = Service().GetPackageFilesForTesting();
    EXPECT_EQ( files.size(), 3u );
    // The last row of a file gives its name there.
    EXPECT_TRUE( files.count( 10 ) && files.count( 11 ) && files.count( 13 ) );
    EXPECT_EQ( Status( "Package Files Loaded" ), "3" );
    EXPECT_EQ( Status( "Done loading packages." ), "" );

    // The interval the load read gates the job from then on.
    Service().RunLoadPackages( m_stop );
    AddPackage( 3, "Later", "x" );
    AddAction( 2, 3, true );
    m_clock.SleepFor( TimeDifference( 119 ) );
    Service().RunLoadPackages( m_stop );
    EXPECT_EQ( Service().GetPackagesForTesting().count( 3 ), 0u );
    m_clock.SleepFor( TimeDifference( 1 ) );
    Service().RunLoadPackages( m_stop );
    EXPECT_EQ( Service().GetPackagesForTesting().count( 3 ), 1u );
}

TEST_F( PackageLoadingTest, SigningStoresTokensThatVerifyAndASecondLoadSignsNothing ) {
    AddPackage( 1, "Tool", "run $1" );
    AddPackage( 2, "Tool", "run x", 1 );
    AddPackage( 3, "Signed", "s" );
    AddPackage( 4, "Other", "o" );
    AddFile( 10, "aa" );
    LinkFile( 1, 10, "run.sh" );
    LinkFile( 2, 10, "run.sh" );
    AddToken( 3, "ABCD" );
    SetSigning( true, false, {} );

    // A failed write is logged; the tokens stay in the load and the next load signs again.
    Run( "alter function insert_package_signature( bigint, text ) rename to unavailable" );
    {
        CapturedLog captured;
        std::map<unsigned, PackageData> const packages = Load();
        EXPECT_TRUE( captured.Contains( "SQLNetConfig: error writing package signature to database: " ) )
            << captured.AllText();
        EXPECT_FALSE( packages.at( 1 ).signature.empty() );
    }
    EXPECT_EQ( CountFromOutside( "signatures" ), 1 );
    Run( "alter function unavailable( bigint, text ) rename to insert_package_signature" );

    std::map<unsigned, PackageData> packages = Load();
    EXPECT_EQ( Status( "New Signatures Created" ), "2" );
    EXPECT_EQ( packages.at( 2 ).signature, "" );
    EXPECT_EQ( packages.at( 3 ).signature, "ABCD" );
    EXPECT_EQ( RowsFromOutside( "select s.token from korvel.signatures s, korvel.packages_signatures "
                                "ps where s.id = ps.signature_id order by ps.package_id" ),
               ( std::vector<std::string>{ packages.at( 1 ).signature, "ABCD",
                                           packages.at( 4 ).signature } ) );
    OwnedPublicKey const contentKey( m_contentKey->NewPublicKey() );
    EXPECT_TRUE( packages.at( 1 ).VerifySignature( contentKey.Get() ) );
    EXPECT_EQ( packages.at( 1 ).GetSignatureString(), "Tool**run $1**run.sh^^aa^^" );

    // The stored tokens come back: nothing new, and with signed content required the signed
    // packages and the derived one pass under the content key.
    SetSigning( true, true, { m_otherKey.Get(), m_contentKey.Get() } );
    Run( "insert into package_parameter_values ( package_id, name, value, type ) values "
         "( 2, '$1', 'x', 0 )" );
    packages = Load();
    EXPECT_EQ( Status( "New Signatures Created" ), "0" );
    EXPECT_EQ( CountFromOutside( "signatures" ), 3 );
    // Package 3's token was never made by a content key.
    EXPECT_EQ( Ids( packages ), ( std::set<unsigned>{ 1, 2, 4 } ) );
}

TEST_F( PackageLoadingTest, WithSignedContentRequiredOnlyVerifiedPackagesRemain ) {
    AddPackage( 1, "Tool", "run $1" );
    AddPackage( 2, "Tool", "run x", 1 );
    AddPackage( 3, "Spoilt", "s" );
    AddPackage( 4, "Spoilt", "s x", 3 );
    AddPackage( 5, "Unsigned", "u" );
    AddPackage( 6, "Renamed", "run x", 1 );
    AddPackage( 7, "Orphan", "o", 8 );
    AddPackage( 8, "DeletedSource", "d", 0, true );
    for ( unsigned id : { 2, 4, 5, 6, 7 } ) {
        AddAction( id, id, true );
    }
    Run( "insert into package_parameter_values ( package_id, name, value, type ) values "
         "( 2, '$1', 'x', 1 ), ( 4, '$1', 'x', 0 ), ( 6, '$1', 'x', 0 )" );
    AddToken( 1, ContentToken( "Tool**run $1" ) );
    AddToken( 3, ContentToken( "Spoilt**s changed" ) );
    AddFile( 10, "aa" );
    LinkFile( 5, 10, "f" );

    struct {
        char const* what;
        std::vector<PrivateKey const*> keys;
        std::set<unsigned> ids;
    } const cases[] = {
        { "content key", { m_contentKey.Get() }, { 1, 2 } },
        { "second key", { m_otherKey.Get(), m_contentKey.Get() }, { 1, 2 } },
        { "other key", { m_otherKey.Get() }, {} },
        { "no keys", {}, {} },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        SetSigning( false, true, c.keys );
        CapturedLog captured;
        std::map<unsigned, PackageData> const packages = Load();
        EXPECT_EQ( Ids( packages ), c.ids );
        EXPECT_EQ( Status( "Verified Package Count" ), N( unsigned( c.ids.size() ) ) );
        EXPECT_TRUE( captured.Contains( "Failed to verify package signature." ) );
        // 4 (source failed) and 6 (name not its source's), never 7 (source not loaded).
        EXPECT_TRUE( captured.Contains( "Failed to verify derived package signature." ) );
        // The file map is not filtered.
        EXPECT_EQ( Service().GetPackageFilesForTesting().size(), 1u );
    }
}

TEST_F( PackageLoadingTest, AStopOrAFailedReadKeepsThePreviousLoad ) {
    AddPackage( 1, "One", "x" );
    AddAction( 1, 1, true );
    AddToken( 1, ContentToken( "One**x" ) );
    SetSigning( false, true, { m_contentKey.Get() } );
    ASSERT_EQ( Ids( Load() ), ( std::set<unsigned>{ 1 } ) );
    AddPackage( 2, "Two", "x" );
    AddAction( 2, 2, true );
    AddFile( 10, "aa" );
    LinkFile( 2, 10, "f" );
    AddToken( 2, ContentToken( "Two**x**f^^aa^^" ) );

    // Each of the load's eleven stop checks abandons it; with none the load completes.
    for ( unsigned looks = 1; looks <= 12; ++looks ) {
        SCOPED_TRACE( looks );
        StopAfter stop( looks );
        CapturedLog captured;
        Service().DoLoadPackages( stop );
        std::set<unsigned> const loaded = Ids( Service().GetPackagesForTesting() );
        EXPECT_EQ( loaded, ( looks <= 11 ? std::set<unsigned>{ 1 } : std::set<unsigned>{ 1, 2 } ) );
        EXPECT_EQ( captured.Contains( "End Loading Packages." ), looks > 11 );
    }

    Run( "drop table package_parameter_values" );
    CapturedLog captured;
    Service().RunLoadPackages( m_stop );
    EXPECT_TRUE( captured.Contains( "Error querying for package data: " ) ) << captured.AllText();
    EXPECT_TRUE( captured.Contains( "DoLoadPackages threw exception: " ) );
    EXPECT_EQ( Ids( Service().GetPackagesForTesting() ), ( std::set<unsigned>{ 1, 2 } ) );
}

TEST_F( PackageLoadingTest, TheDirtyFlagRisesOnceForEachChangeOfThePackageTables ) {
    SAConnection connection;
    connection.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
    SACommand( &connection, "set search_path to korvel" ).Execute();
    // Empty tables: nothing changed.
    EXPECT_FALSE( Service().GetPackagesDirtyFlag( connection ) );
    AddPackage( 1, "One", "x" );
    EXPECT_TRUE( Service().GetPackagesDirtyFlag( connection ) );
    EXPECT_FALSE( Service().GetPackagesDirtyFlag( connection ) );
    for ( char const* change :
          { "insert into package_files ( id, hash ) values ( 10, 'aa' )",
            "insert into packages_package_files ( package_id, package_file_id ) values ( 1, 10 )",
            "update packages set name = 'Renamed' where id = 1" } ) {
        SCOPED_TRACE( change );
        Run( change );
        EXPECT_TRUE( Service().GetPackagesDirtyFlag( connection ) );
        EXPECT_FALSE( Service().GetPackagesDirtyFlag( connection ) );
    }
}

TEST( MakeTokenString, RendersTheCreatorsTokenInUpperCaseHex ) {
    // Starts the cryptosystem.
    NewTestKey();
    Owned<AuthenticationCreator*, DisposeByDeleting> const sha512(
        KorvelCryptosystem()->NewHashCreator( GetProtocol314Hash() ) );
    // The published SHA-512 of "abc".
    EXPECT_EQ( MakeTokenString( "abc", *sha512 ),
               "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
               "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F" );
}
