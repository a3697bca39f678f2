// ActionLoadingTest.cpp - actions and action stops loaded from PostgreSQL, built, signed and kept;
// the key-rotation action signed with real old key files; the replies decoded with the system's
// codecs.

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/Tests/CryptoTestFiles.h"
#include "Foundation/Base64.h"
#include "Foundation/ProductNames.h"
#include "Foundation/UnixFileSource.h"
#include "Messages/ActionMessage.h"
#include "Messages/SignedPair.h"
#include "Protobuf/ActionMessage314.pb.h"
#include "Runtime/Cryptosystem.h"
#include "Server/Registration/ActionData.h"
#include "Server/Tests/DatabaseFacadeFixture.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "Server/Tests/ServerFolderSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

// The CRC-32 python3's zlib gives the file.
unsigned ToolCrc( std::string const& path ) {
    std::string const command =
        "python3 -c \"import zlib,sys; print(zlib.crc32(open(sys.argv[1],'rb').read()))\" '" +
        path + "'";
    FILE* const pipe = ::popen( command.c_str(), "r" );
    EXPECT_NE( pipe, nullptr );
    char line[64] = {};
    std::string const text = std::fgets( line, sizeof line, pipe ) ? line : "0";
    ::pclose( pipe );
    return static_cast<unsigned>( std::stoul( text ) );
}

Owned<PublicKey*, DisposeByDeleting> PublicKeyFile( std::string const& path ) {
    UnixFileSource source( path );
    return Owned<PublicKey*, DisposeByDeleting>( KorvelCryptosystem()->NewPublicKey( source ) );
}

// An EC key pair as the server keeps its own: "<name>.pvk" (PEM) and "<name>.pub" (DER).
void MakeKeyPair( CryptoTestFolder const& folder, std::string const& name ) {
    folder.Shell( "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " + name +
                  ".pvk && openssl pkey -in " + name + ".pvk -pubout -outform DER -out " + name +
                  ".pub" );
}

}  // namespace

TEST( CreateOldSignersTest, EachReadableKeyPairSignsUnderTheCrcOfItsPublicKeyFile ) {
    PrepareServerProcess();
    CryptoTestFolder folder;
    MakeTestServerKeys( folder );
    std::string const current = folder.Path( GetServerKeyNameString() );
    MakeKeyPair( folder, "second" );
    // The same key under another name: its CRC replaces the first signer.
    folder.Shell( "cp second.pvk again.pvk && cp second.pub again.pub" );
    // A private key nobody can read, and one without its public half.
    folder.Shell( "cp second.pub broken.pub && echo 'not a key' > broken.pvk" );
    folder.Shell( "cp second.pvk lonely.pvk" );
    folder.Shell( "touch empty.pub && cp second.pvk empty.pvk" );

    CapturedLog captured;
    std::map<unsigned, AuthenticationCreator*> const signers = CreateOldSigners(
        { current, folder.Path( "second" ), folder.Path( "broken" ), folder.Path( "lonely" ),
          folder.Path( "empty" ), folder.Path( "again" ) } );
    unsigned const currentCrc = ToolCrc( current + ".pub" );
    unsigned const secondCrc = ToolCrc( folder.Path( "second.pub" ) );
    ASSERT_EQ( signers.size(), 2u );
    ASSERT_EQ( signers.count( currentCrc ), 1u );
    ASSERT_EQ( signers.count( secondCrc ), 1u );
    for ( auto const& [crc, signer] : signers ) {
        SCOPED_TRACE( crc );
        std::string const key = crc == currentCrc ? current : folder.Path( "second" );
        ActionStopMessageSigned const stop( 1, 2, AbsoluteTime( 3 ) );
        EXPECT_EQ( VerifiedMessage<ActionStopMessageSigned>( MakeSignedBlock( *signer, stop ),
                                                      *PublicKeyFile( key + ".pub" ) ),
                   stop );
        delete signer;
    }
    EXPECT_TRUE( captured.Contains(
        "Unable to read old private key file from: " + folder.Path( "broken.pvk" ) + " - " ) )
        << captured.AllText();
    // A path without a usable public key is skipped before its private key is opened.
    EXPECT_FALSE( captured.Contains( "lonely.pvk" ) ) << captured.AllText();
    EXPECT_FALSE( captured.Contains( "empty.pvk" ) ) << captured.AllText();
}

namespace {

using Group = QueryMessage::FilterGroup;

constexpr unsigned kCpu = 101;
constexpr unsigned kTempSensor = 200;
constexpr unsigned kTempSource = 300;

std::string N( unsigned value ) {
    return std::to_string( value );
}

// A sensor as the sensor loader publishes it.
SensorEvaluationData Sensor( std::string const& name, unsigned whatHash ) {
    SensorEvaluationData sensor;
    sensor.name = name;
    sensor.what_hash = whatHash;
    return sensor;
}

// A file identifier of the chunk service; files without one are not downloaded yet.
std::string IdentifierText( DownloadIdentifier const& identifier ) {
    std::ostringstream text;
    text << identifier;
    return text.str();
}

DownloadIdentifier FileIdentifier( std::string const& name ) {
    return DownloadIdentifier( name, "SHA-512",
                               DownloadChunkID( AllAsArray( std::vector<std::uint8_t>( 64, 7 ) ) ),
                               { 3 } );
}

// The message as an agent reads it (groups lose the flag that stays in memory).
ActionMessageSigned RoundTrip( ActionMessageSigned const& message ) {
    Bytes buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> const out =
        FieldOperator<HypothesisProtocol_1, ActionMessageSigned>::Write(
            SplitRange<std::uint8_t*>( AllAsArray( buffer ) ), HypothesisProtocol_1(), message );
    buffer.resize( out.Fore().size() );
    ActionMessageSigned read;
    FieldOperator<HypothesisProtocol_1, ActionMessageSigned>::Read(
        SplitRange<std::uint8_t const*>( AllAsArray( buffer ) ), HypothesisProtocol_1(), read );
    return read;
}

// The registration service with the action loader's kept state in view.
class ActionService : public SQLDatabaseInterface {
public:
    using SQLDatabaseInterface::SQLDatabaseInterface;
    using SQLNetConfig::m_actionBlocks;
    using SQLNetConfig::m_actionMessages;
    using SQLNetConfig::m_actionStopBlocks;
    using SQLNetConfig::m_actionStopMessages;
};

// Stopped once the condition holds.
class StopWhen : public StopInterface {
public:
    explicit StopWhen( std::function<bool()> condition ) : m_condition( std::move( condition ) ) {}

    bool IsStopped() const override { return m_condition(); }

private:
    std::function<bool()> m_condition;
};

}  // namespace

class ActionLoadingTest : public ServerFacadeTest {
protected:
    ActionLoadingTest()
        : m_diagnostics( m_clock, m_threads, m_appConfig, 0 ),
          m_sensorStats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig ),
          m_factory( m_network, m_clock, m_threads, m_stop ),
          m_service( m_clock,
                     m_threads,
                     m_appConfig,
                     m_network,
                     m_networkConfig,
                     "/nonexistent",
                     *m_signingKey,
                     *m_contentKey,
                     m_pool,
                     m_stop,
                     1,
                     2,
                     m_diagnostics,
                     m_sensorStats,
                     m_factory ),
          m_serverKey( m_signingKey->NewPublicKey() ) {
        SensorEvaluationData temp = Sensor( "tempsensor_1", kTempSensor );
        temp.source_what_hash = kTempSource;
        temp.parameters = { { "k", "v" } };
        m_service.SetSensorsForTesting(
            { { kCpu, Sensor( "CPU", kCpu ) }, { kTempSensor, temp } },
            { { kCpu, TimeDifference( 600 ) }, { kTempSensor, TimeDifference( 120 ) } } );
        // Users, and groups each restricting by one CPU value (5: a computer group, 9: a user's
        // group, 4: a content set's, 6: a verification group, 8: uses a temp sensor).
        Run( "insert into users ( id, effective_group_id ) values ( 1, 0 ), ( 2, 9 );"
             "insert into groups ( id, and_flag, not_flag ) values ( 4, 1, 0 ), ( 5, 1, 0 ), "
             "( 6, 1, 0 ), ( 8, 1, 0 ), ( 9, 1, 0 );"
             "insert into filter_specs ( id, what_hash, how_hash, max_age_seconds ) values "
             "( 40, 101, 4, 0 ), ( 50, 101, 5, 0 ), ( 60, 101, 6, 0 ), ( 80, 200, 8, 0 ), "
             "( 90, 101, 9, 0 );"
             "insert into group_filter_specs values ( 4, 40 ), ( 5, 50 ), ( 6, 60 ), ( 8, 80 ), "
             "( 9, 90 );"
             "insert into content_set ( id, mr_group_id ) values ( 3, 4 );" );
        // Package 10 with two hashed files, one of them without a hash text; package 11 bare;
        // package 16 with a file the server has not hashed yet.
        Run( "insert into packages ( id, name, command_line, command_line_timeout, "
             "process_group_flag, verify_group_id, verify_expire_seconds, content_set_id ) values "
             "( 10, 'Patch', 'run.sh', 900, 1, 6, 600, 3 ), ( 11, 'Bare', 'x', 0, 0, 0, 0, 0 ), "
             "( 16, 'Unhashed', 'x', 0, 0, 0, 0, 0 );"
             "insert into package_files ( id, hash, size, download_identifier ) values "
             "( 20, 'h20', 20, '" +
             IdentifierText( FileIdentifier( "h20" ) ) +
             "' ), "
             "( 21, '0', 21, '" +
             IdentifierText( FileIdentifier( "h21" ) ) +
             "' ), "
             "( 22, 'h22', 22, '' );"
             "insert into packages_package_files ( package_id, package_file_id, file_name ) values "
             "( 10, 20, 'a.bin' ), ( 10, 21, 'b.bin' ), ( 16, 22, 'c.bin' );" );
    }

    // An action of the user on the content, started the hours ago and running for the hours.
    void AddAction( unsigned id,
                    unsigned content,
                    std::string const& extra = "",
                    double startedHoursAgo = 1,
                    double hours = 2,
                    unsigned user = 1 ) {
        std::string const columns =
            extra.empty() ? "" : ", " + extra.substr( 0, extra.find( '=' ) );
        std::string const values =
            extra.empty() ? "" : ", " + extra.substr( extra.find( '=' ) + 1 );
        Run( "insert into actions ( id, content_id, user_id, start_time, expire_seconds" + columns +
             " ) values ( " + N( id ) + ", " + N( content ) + ", " + N( user ) +
             ", getutcdate() - interval '1 hour' * " + std::to_string( startedHoursAgo ) + ", " +
             N( unsigned( hours * 3600 ) ) + values + " )" );
    }

    void AddStop( unsigned id, unsigned action ) {
        Run( "insert into action_stops ( id, action_id ) values ( " + N( id ) + ", " + N( action ) +
             " )" );
    }

    void SetNumberSetting( std::string const& name, double value ) { SetNumber( name, value ); }

    void SetText( std::string const& name, std::string const& value ) {
        m_settings.SetSetting( SystemSetting::TextSetting( name, value, Potential<std::string>() ),
                               0, false );
    }

    void Load() {
        m_service.DoLoadPackages( m_stop );
        m_service.DoLoadActions( m_stop );
    }

    // The expiration the database computes for an action.
    AbsoluteTime ExpirationOf( unsigned action ) {
        SAConnection other;
        other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
        SACommand select( &other,
                          "select expiration from korvel.actions where id = " + N( action ) );
        select.Execute();
        EXPECT_TRUE( select.FetchNext() );
        return UniversalTimeToAbsoluteTime( select.Field( 1 ).asDateTime().AsTm() );
    }

    std::set<unsigned> KeptActionIds() {
        std::set<unsigned> ids;
        for ( auto const& entry : m_service.m_actionBlocks ) {
            ids.insert( entry.first );
        }
        return ids;
    }

    ActionMessageSigned KeptAction( unsigned id ) {
        auto const found = m_service.m_actionBlocks.find( id );
        EXPECT_NE( found, m_service.m_actionBlocks.end() ) << id;
        if ( found == m_service.m_actionBlocks.end() ) {
            return ActionMessageSigned();
        }
        ActionMessageSigned const& kept = m_service.m_actionMessages.at( id );
        EXPECT_EQ(
            VerifiedMessage<ActionMessageSigned>( found->second.ToAuthenticatedBlock(), *m_serverKey ),
            RoundTrip( kept ) );
        return kept;
    }

    // A periodic registration that has seen no action yet.
    std::vector<Bytes> Register( unsigned keyCrc = 0 ) {
        ActivityCounters counters;
        counters.Set( ActivityCounters::serverKeyChecksum, keyCrc );
        SocketAddress const address = Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 17472 );
        RequestNetConfigMessage const request( address, MakeUTF8Text( "agent" ),
                                               TheMinClientVersion(), counters, true, 0, 0, 0, 0,
                                               SensorHashSet(), 0, 0, 0, 0 );
        ReplyEndpoint endpoint( ClientAddress( address, address ) );
        m_service.RequestNetConfigHandler( request, endpoint, nullptr );
        return endpoint.Datagrams();
    }

    MockAppConfig m_appConfig;
    ServerDiagnostics m_diagnostics;
    ServerSensorStats m_sensorStats;
    ConnectionFactory m_factory;
    ActionService m_service;
    Owned<PublicKey*, DisposeByDeleting> m_serverKey;
};

TEST_F( ActionLoadingTest, ActionsAndStopsAreBuiltSignedAndPublished ) {
    // 1: the package, targeted by a group, a user's group and the package's content set.
    AddAction( 1, 10, "group_id, skip_lock_flag, distribute_seconds=5, 1, 30", 1, 2, 2 );
    // 2: a single package file, no command, no groups.
    AddAction( 2, 20, "content_id_type, no_command_flag=1, 1" );
    // 3: stopped; 99: its user is gone, so the join drops it, but its stop is still served.
    AddAction( 3, 11 );
    AddAction( 99, 11, "", 1, 2, 77 );
    AddStop( 1, 3 );
    AddStop( 2, 99 );
    Load();

    SQLNetConfig::PublishedActions const published = m_service.GetPublishedActionsForTesting();
    EXPECT_TRUE( published.actionsLoaded );
    EXPECT_TRUE( published.actionStopsLoaded );
    EXPECT_EQ( published.actionIds, ( std::set<unsigned>{ 1, 2 } ) );
    EXPECT_EQ( published.actionStopIds, ( std::set<unsigned>{ 1, 2 } ) );
    EXPECT_EQ( published.highestActionId, 3u );
    EXPECT_EQ( published.highestActionStopId, 2u );
    // The default of 1000 hops, beyond the estimate of 10 agents.
    EXPECT_EQ( published.initialTtl, 11u );

    ActionMessageSigned const patch = KeptAction( 1 );
    EXPECT_EQ( patch.id, 1u );
    EXPECT_EQ( patch.command, "run.sh" );
    EXPECT_EQ( patch.commandTimeout, 900u );
    EXPECT_EQ( patch.files, ( std::vector<ActionMessageSigned::FileManifest>{
                                { "a.bin", 20, "h20", FileIdentifier( "h20" ), true },
                                { "b.bin", 21, "", FileIdentifier( "h21" ), true } } ) );
    QueryMessage const& query = patch.query;
    EXPECT_EQ( query.QuestionID(), 1u );
    EXPECT_EQ( query.ttl, 2u );
    EXPECT_TRUE( query.SkipLockFlag() );
    EXPECT_EQ( query.Expiration(), ExpirationOf( 1 ) );
    EXPECT_EQ( query.GetFilterGroup(), Group( {}, {}, true, false, true ) );
    // The computer group, no management-rights group, the user's group, the content set's.
    std::vector<Group> const& targets = query.GetManagementRightsGroup().groups;
    ASSERT_EQ( targets.size(), 4u );
    std::vector<unsigned> hows;
    for ( unsigned i : { 0u, 2u, 3u } ) {
        ASSERT_EQ( targets[i].ops.size(), 1u ) << i;
        hows.push_back( targets[i].ops[0].howHash );
        // The spec's max age of 0 takes the sensor's.
        EXPECT_EQ( targets[i].ops[0].maxAge, TimeDifference( 600 ) );
    }
    EXPECT_EQ( hows, ( std::vector<unsigned>{ 5, 9, 4 } ) );
    EXPECT_EQ( targets[1], Group( {}, {}, true, false, true ) );
    // The parameters: retries, verify expire, distribute seconds, the extensions; the package's
    // verification group below them.
    ASSERT_EQ( query.SelectFilterGroups().size(), 1u );
    Group const& parameters = query.SelectFilterGroups()[0];
    ASSERT_EQ( parameters.ops.size(), 1u );
    std::string const text = parameters.ops[0].howString;
    std::string const head = "30|60|3600|10|10|1800|600|30|";
    ASSERT_EQ( text.substr( 0, head.size() ), head );
    std::vector<unsigned char> const extensionBytes = Base64Decode( text.substr( head.size() ) );
    ActionMessage314::Extensions extensions;
    ASSERT_TRUE( extensions.ParseFromArray( extensionBytes.data(), int( extensionBytes.size() ) ) );
    EXPECT_TRUE( extensions.process_group_flag() );
    EXPECT_EQ( extensions.package_name(), "Patch" );
    ASSERT_EQ( parameters.groups.size(), 1u );
    EXPECT_EQ( parameters.groups[0].ops.at( 0 ).howHash, 6u );
    EXPECT_EQ( query.SelectWhatHashes(), ( std::vector<std::uint32_t>{ 0 } ) );

    ActionMessageSigned const file = KeptAction( 2 );
    EXPECT_EQ( file.command, "" );
    EXPECT_EQ( file.commandTimeout, 60u );
    EXPECT_EQ( file.files, ( std::vector<ActionMessageSigned::FileManifest>{
                               { "a.bin", 20, "h20", FileIdentifier( "h20" ), true } } ) );
    // Three placeholders: no group, no management-rights group, a user without a group; a single
    // file has no content set.
    EXPECT_EQ( file.query.GetManagementRightsGroup().groups,
               std::vector<Group>( 3, Group( {}, {}, true, false, true ) ) );
    // No verify expire, no distribution, and extensions at their defaults, which serialise to
    // nothing.
    EXPECT_EQ( file.query.SelectFilterGroups().at( 0 ).ops.at( 0 ).howString,
               "30|60|3600|10|10|1800|0|0|" );

    for ( auto const& [id, expected] : std::vector<std::pair<unsigned, ActionStopMessageSigned>>{
              { 1, ActionStopMessageSigned( 1, 3, ExpirationOf( 3 ) ) },
              { 2, ActionStopMessageSigned( 2, 99, ExpirationOf( 99 ) ) } } ) {
        SCOPED_TRACE( id );
        EXPECT_EQ( VerifiedMessage<ActionStopMessageSigned>(
                       m_service.m_actionStopBlocks.at( id ).ToAuthenticatedBlock(), *m_serverKey ),
                   expected );
        EXPECT_EQ( m_service.m_actionStopMessages.at( id ), expected );
    }
}

// The lowest active action is read from PostgreSQL with the id qualified: the bare id of the
// expired-actions form is ambiguous beside the users' ids.
TEST_F( ActionLoadingTest, ExpiredActionsAndTheirStopsLoadOnlyWhenAskedFromTheLowestActiveId ) {
    AddAction( 1, 11, "", 5, 1 );
    AddAction( 2, 11 );
    // Expired, but above the lowest active id.
    AddAction( 3, 11, "", 5, 1 );
    AddAction( 4, 11 );
    AddStop( 1, 3 );
    AddStop( 2, 1 );

    struct {
        double flag;
        std::set<unsigned> actions;
        std::set<unsigned> stops;
    } const cases[] = {
        { 0, { 2, 4 }, {} },
        { 1, { 2, 4 }, { 1 } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.flag );
        SetNumber( "include_expired_actions_flag", c.flag );
        CapturedLog captured;
        Load();
        EXPECT_FALSE( captured.Contains( "Error querying for action data" ) ) << captured.AllText();
        SQLNetConfig::PublishedActions const published = m_service.GetPublishedActionsForTesting();
        EXPECT_EQ( published.actionIds, c.actions );
        EXPECT_EQ( published.actionStopIds, c.stops );
        EXPECT_EQ( published.highestActionId, 4u );
    }
}

TEST_F( ActionLoadingTest, AnActionThatCannotBeBuiltIsLoggedSkippedAndTriedAgainByTheNextLoad ) {
    AddAction( 1, 12 );
    AddAction( 2, 23, "content_id_type=1" );
    AddAction( 3, 22, "content_id_type=1" );
    AddAction( 4, 11, "group_id=7" );
    AddAction( 5, 11, "action_group_id=7" );
    AddAction( 6, 11, "", 1, 2, 3 );
    AddAction( 7, 13 );
    // A group that restricts nothing.
    AddAction( 8, 11, "group_id=14" );
    // A temp sensor's parameters join the targeting.
    AddAction( 9, 11, "group_id=8" );
    Run( "insert into users ( id, effective_group_id ) values ( 3, 7 );"
         "insert into content_set ( id, mr_group_id ) values ( 15, 7 );"
         "insert into packages ( id, name, content_set_id ) values ( 13, 'Set', 15 );"
         "insert into groups ( id, and_flag, not_flag ) values ( 14, 1, 0 );" );
    char const* const packageMissing =
        " Package not found, it may not have been loaded yet. ActionPackageNotFound: ";
    char const* const fileMissing =
        " Package file not found, it may have not been loaded yet. ActionPackageFileNotFound: ";
    char const* const other = " error msg=UndefinedGroup: ";

    struct {
        unsigned id;
        char const* reason;
        char const* detail;
    } const failures[] = {
        { 1, packageMissing, "ActionID: 1 PackageID: 12" },
        { 2, fileMissing, "ActionID: 2 Package file 23" },
        { 3, fileMissing, "ActionID: 3 PackageFileID: 22 Not downloaded yet." },
        { 4, other, "ActionID: 4 Action Group: 7" },
        { 5, other, "ActionID: 5 Management Rights Group: 7" },
        { 6, other, "ActionID: 6 User Group: 7" },
        { 7, other, "ActionID: 7 Content Set User Group: 7" },
        { 8, other, "Empty All Group Not Supported: 14" },
    };

    {
        CapturedLog captured;
        Load();
        for ( auto const& f : failures ) {
            SCOPED_TRACE( f.id );
            std::string const head = f.reason == other
                                         ? "Error building action message for action id="
                                         : "Error building action message for Action id=";
            EXPECT_TRUE( captured.Contains( head + N( f.id ) + f.reason ) ) << captured.AllText();
            EXPECT_TRUE( captured.Contains( f.detail ) );
        }
        EXPECT_TRUE( captured.Contains( "action group id 7 not found." ) );
        EXPECT_TRUE( captured.Contains( "action actiongroup id 7 not found." ) );
    }
    EXPECT_EQ( m_service.GetPublishedActionsForTesting().actionIds, ( std::set<unsigned>{ 9 } ) );
    ActionMessageSigned const withTemp = KeptAction( 9 );
    std::vector<Group> const& targets = withTemp.query.GetManagementRightsGroup().groups;
    ASSERT_EQ( targets.size(), 4u );
    EXPECT_EQ( targets[3].ops.at( 0 ).whatHash, kTempSensor );
    EXPECT_EQ( targets[3].ops.at( 0 ).howString,
               "<sensor><source>300</source><name>tempsensor_1</name><params><param><name>k</name>"
               "<value>v</value></param></params></sensor>" );

    // Files the server has not hashed yet are listed when files are not sharded, and the group
    // that was missing is there now: the next load builds what failed.
    SetNumber( "action_use_sharding_flag", 0 );
    Run( "insert into groups ( id, and_flag, not_flag ) values ( 7, 1, 0 );"
         "insert into group_filter_specs values ( 7, 40 );" );
    Load();
    EXPECT_EQ( m_service.GetPublishedActionsForTesting().actionIds,
               ( std::set<unsigned>{ 3, 4, 5, 6, 7, 9 } ) );
    EXPECT_EQ( KeptAction( 3 ).files, ( std::vector<ActionMessageSigned::FileManifest>{
                                          { "c.bin", 22, "h22", DownloadIdentifier(), false } } ) );
}

TEST_F( ActionLoadingTest, StoppedAndVanishedActionsLoseTheirBlocksAndKeptBlocksAreNeverRebuilt ) {
    AddAction( 1, 11 );
    AddAction( 2, 11 );
    AddAction( 3, 11 );
    AddStop( 1, 3 );
    Load();
    ASSERT_EQ( KeptActionIds(), ( std::set<unsigned>{ 1, 2 } ) );
    // Action 1 is stopped now; action 2 goes, and action 3 with its stop.
    AddStop( 2, 1 );
    Run( "delete from actions where id in ( 2, 3 );" );
    AddAction( 4, 11 );
    Load();
    EXPECT_EQ( KeptActionIds(), ( std::set<unsigned>{ 4 } ) );
    EXPECT_EQ( m_service.m_actionMessages.size(), 1u );
    EXPECT_EQ( m_service.m_actionStopBlocks.count( 1 ), 0u );
    EXPECT_EQ( m_service.m_actionStopMessages.count( 1 ), 0u );
    SQLNetConfig::PublishedActions const published = m_service.GetPublishedActionsForTesting();
    EXPECT_EQ( published.actionIds, ( std::set<unsigned>{ 4 } ) );
    EXPECT_EQ( published.actionStopIds, ( std::set<unsigned>{ 2 } ) );
    // Signatures differ each time they are made: equal octets show that a block was kept.
    Load();
    KeptSignedBlock const kept = m_service.m_actionBlocks.at( 4 );
    KeptSignedBlock const keptStop = m_service.m_actionStopBlocks.at( 2 );
    Load();
    EXPECT_EQ( m_service.m_actionBlocks.at( 4 ), kept );
    EXPECT_EQ( m_service.m_actionStopBlocks.at( 2 ), keptStop );
}

TEST_F( ActionLoadingTest, TheInitialHopCountIsCappedByTheEstimatedNodeCountAndIsAtLeastOne ) {
    struct {
        double setting;
        unsigned published;
    } const cases[] = {
        { 1000, 11 },
        { 5, 5 },
        { 10, 10 },
        { 0, 1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.setting );
        SetNumber( "action_initial_ttl", c.setting );
        Load();
        EXPECT_EQ( m_service.GetPublishedActionsForTesting().initialTtl, c.published );
    }
}

TEST_F( ActionLoadingTest,
        NothingLoadsBeforePackagesAndSensorsAndAStopDuringTheGroupsPublishesNothing ) {
    AddAction( 1, 11 );
    m_service.SetActionLoadGatesForTesting( true, false );
    m_service.DoLoadPackages( m_stop );
    m_service.DoLoadActions( m_stop );
    EXPECT_FALSE( m_service.GetPublishedActionsForTesting().actionsLoaded );
    m_service.SetActionLoadGatesForTesting( true, true );
    // The load looks at the stop twice before the database, then before every row: one action
    // and the five groups, so the ninth look is at the first filter-spec row of a group.
    unsigned looks = 0;
    StopWhen stop( [&looks] { return ++looks >= 9; } );
    m_service.DoLoadActions( stop );
    EXPECT_EQ( looks, 9u );
    SQLNetConfig::PublishedActions const published = m_service.GetPublishedActionsForTesting();
    EXPECT_FALSE( published.actionsLoaded );
    EXPECT_TRUE( published.actionIds.empty() );
    EXPECT_TRUE( m_service.m_actionBlocks.empty() );
    m_service.DoLoadActions( m_stop );
    EXPECT_EQ( m_service.GetPublishedActionsForTesting().actionIds, ( std::set<unsigned>{ 1 } ) );
}

TEST_F( ActionLoadingTest, TheDirtyFlagReportsNewActionsFirstAndThenNewStops ) {
    SAConnection connection;
    connection.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
    SACommand( &connection, "set search_path to korvel" ).Execute();
    EXPECT_FALSE( m_service.GetActionsDirtyFlag( connection ) );
    AddAction( 1, 11 );
    AddStop( 1, 1 );
    AddAction( 2, 11 );
    EXPECT_TRUE( m_service.GetActionsDirtyFlag( connection ) );
    EXPECT_TRUE( m_service.GetActionsDirtyFlag( connection ) );
    EXPECT_FALSE( m_service.GetActionsDirtyFlag( connection ) );
    // Actions not started yet, or already expired, change nothing.
    AddAction( 3, 11, "", -1, 2 );
    AddAction( 4, 11, "", 5, 1 );
    EXPECT_FALSE( m_service.GetActionsDirtyFlag( connection ) );
}

TEST_F( ActionLoadingTest, ARegistrationReceivesTheKeptActionsAndStopsWithTheHopCount ) {
    AddAction( 1, 11 );
    AddAction( 2, 10 );
    AddAction( 3, 11 );
    AddStop( 1, 3 );
    SetNumber( "action_initial_ttl", 7 );
    Load();
    std::vector<std::pair<ActionMessageClear, AuthenticatedBlock>> actions;
    std::vector<std::pair<ActionStopMessageClear, AuthenticatedBlock>> stops;
    for ( Bytes const& datagram : Register() ) {
        if ( KindOf( datagram ) == "Signed:Action" ) {
            actions.push_back( DecodeSignedPair<ActionMessageClear>( datagram ) );
        } else if ( KindOf( datagram ) == "Signed:?" ) {
            stops.push_back( DecodeSignedPair<ActionStopMessageClear>( datagram ) );
        }
    }
    ASSERT_EQ( actions.size(), 2u );
    ASSERT_EQ( stops.size(), 1u );
    for ( unsigned i = 0; i < 2; ++i ) {
        EXPECT_EQ( actions[i].first.ttl, 7u );
        EXPECT_EQ( KeptSignedBlock( actions[i].second ), m_service.m_actionBlocks.at( i + 1 ) );
    }
    EXPECT_EQ( stops[0].first.ttl, 7u );
    EXPECT_EQ( VerifiedMessage<ActionStopMessageSigned>( stops[0].second, *m_serverKey ).actionId, 3u );
}

TEST_F( ActionLoadingTest, RepliesSendNothingBeforeTheLoadSkipIdsWithoutBlocksAndEndAtAStop ) {
    RequestNetConfigMessage const request;
    ReplyEndpoint endpoint;
    {
        CapturedLog captured;
        EXPECT_FALSE( m_service.DoActions( AbsoluteTime( 0 ), request, endpoint, nullptr, "agent",
                                           { 1 }, 5 ) );
        EXPECT_FALSE( m_service.DoActionStops( AbsoluteTime( 0 ), request, endpoint, nullptr,
                                               "agent", { 1 }, 5 ) );
        EXPECT_TRUE( captured.Contains( "agent: Skipped sending Actions because not loaded." ) );
        EXPECT_TRUE(
            captured.Contains( "agent: Skipped sending ActionStops because not loaded." ) );
    }
    AddAction( 1, 11 );
    AddAction( 2, 11 );
    Load();
    EXPECT_FALSE( m_service.DoActions( AbsoluteTime( 0 ), request, endpoint, nullptr, "agent",
                                       { 5, 6 }, 5 ) );
    EXPECT_TRUE( endpoint.Datagrams().empty() );
    // A stop after the first message: what is packed is never sent.
    ManualStopInterface stop;
    stop.RequestStop();
    EXPECT_TRUE(
        m_service.DoActions( AbsoluteTime( 0 ), request, endpoint, &stop, "agent", { 1, 2 }, 5 ) );
    EXPECT_TRUE( endpoint.Datagrams().empty() );
    EXPECT_FALSE( m_service.DoActions( AbsoluteTime( 0 ), request, endpoint, nullptr, "agent",
                                       { 1, 2, 3 }, 5 ) );
    EXPECT_EQ( endpoint.Datagrams().size(), 2u );
}

TEST_F( ActionLoadingTest, TheKeyRotationActionIsSignedWithEveryOldKeyAndRepliedToItsHolders ) {
    PrepareServerProcess();
    CryptoTestFolder folder;
    MakeTestServerKeys( folder );
    MakeKeyPair( folder, "older" );
    std::string const old = folder.Path( GetServerKeyNameString() );
    SetText( "old_key_file_path", old );
    SetText( "old_key_file_path_2", folder.Path( "older" ) );
    SetText( "old_key_file_path_3", "" );
    SetNumber( "key_rotation_package_id", 10 );
    AddAction( 1, 10 );
    AddAction( 2, 11 );
    Load();
    std::map<unsigned, KeptSignedBlock> blocks = m_service.GetOldKeyActionBlocksForTesting();
    unsigned const oldCrc = ToolCrc( old + ".pub" );
    unsigned const olderCrc = ToolCrc( folder.Path( "older.pub" ) );
    ASSERT_EQ( blocks.size(), 2u );
    for ( auto const& [crc, key] : std::vector<std::pair<unsigned, std::string>>{
              { oldCrc, old + ".pub" }, { olderCrc, folder.Path( "older.pub" ) } } ) {
        SCOPED_TRACE( key );
        ASSERT_EQ( blocks.count( crc ), 1u );
        EXPECT_EQ( VerifiedMessage<ActionMessageSigned>( blocks.at( crc ).ToAuthenticatedBlock(),
                                                  *PublicKeyFile( key ) ),
                   RoundTrip( KeptAction( 1 ) ) );
    }

    // An agent holding the old key is moved to the new one and its registration ends.
    std::vector<Bytes> const reply = Register( oldCrc );
    ASSERT_EQ( KindsOf( reply ),
               ( std::vector<std::string>{ "Signed:Action", "AddNetConfig", "EndNetConfig" } ) );
    auto const [clear, block] = DecodeSignedPair<ActionMessageClear>( reply[0] );
    EXPECT_EQ( clear.ttl, 1u );
    EXPECT_EQ( KeptSignedBlock( block ), blocks.at( oldCrc ) );

    // A second action of the package, built later, takes the old keys' places.
    AddAction( 3, 10 );
    Load();
    blocks = m_service.GetOldKeyActionBlocksForTesting();
    EXPECT_EQ( VerifiedMessage<ActionMessageSigned>( blocks.at( olderCrc ).ToAuthenticatedBlock(),
                                              *PublicKeyFile( folder.Path( "older.pub" ) ) )
                   .id,
               3u );
}
