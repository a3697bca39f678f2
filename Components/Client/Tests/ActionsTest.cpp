// ActionsTest.cpp - action records, command runs, evaluation and the action manager's files.

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "Client/ActionCommand.h"
#include "Client/ActionEvaluationData.h"
#include "Client/ActionEvaluationInterface.h"
#include "Client/ActionManager.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Cryptosystem/CurrentUserKeyEncryptionKey.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/FileBufferCache.h"
#include "Foundation/Assertions.h"
#include "Foundation/Base64.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/StringUtilities.h"
#include "Foundation/TempFiles.h"
#include "Network/Posix/PosixConnectionAcceptingPump.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/Posix/Sockets.h"
#include "Protobuf/ActionMessage314.pb.h"
#include "Runtime/Clock.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

namespace fs = boost::filesystem;

namespace {

AbsoluteTime const kNow( 700000000 );

QueryMessage MakeQuestion( std::string const& options,
                           AbsoluteTime expiration = kNow + TimeDifference( 86400 ),
                           bool withVerifyGroup = false ) {
    using Group = QueryMessage::FilterGroup;
    std::vector<QueryMessage::FilterOperation> ops;
    if ( !options.empty() ) {
        ops.emplace_back( 0, 0, options, 0, QueryMessage::Epoch(), QueryMessage::Epoch(),
                          TimeDifference( 0 ) );
    }
    std::vector<Group> groups;
    if ( withVerifyGroup ) {
        groups.push_back( Group( {}, {}, false, true, false ) );
    }
    return QueryMessage( 0, 0, 1, 0, 0, expiration, Group(), Group(), false, 0, 0, 0, 0, 0, 0, 0,
                         64000, 10, 10, 5, {}, { 7 }, { Group( ops, groups, true, false, false ) },
                         { TimeDifference( 0 ) }, false, false );
}

QueryMessage MakeQuestionWithoutSelects( AbsoluteTime expiration ) {
    using Group = QueryMessage::FilterGroup;
    return QueryMessage( 0, 0, 1, 0, 0, expiration, Group(), Group(), false, 0, 0, 0, 0, 0, 0, 0,
                         64000, 10, 10, 5, {}, {}, {}, {}, false, false );
}

ActionEvaluationData MakeAction( unsigned id,
                                 std::string const& command,
                                 std::vector<ActionMessageSigned::FileManifest> files = {},
                                 std::string const& options = "30|60|3600|10|10|1800|300",
                                 unsigned timeout = 60 ) {
    return ActionEvaluationData( id, files, command, timeout, MakeQuestion( options ), 0 );
}

std::string Sha256Hex( std::string const& path, unsigned size ) {
    return ActionMessageSigned::HashFileContent( path, size, nullptr );
}

std::vector<std::string> LogLines( std::string const& path ) {
    std::vector<std::string> lines;
    std::ifstream file( path );
    for ( std::string line; std::getline( file, line ); ) {
        lines.push_back( line.substr( line.find( '|' ) + 1 ) );
    }
    return lines;
}

}  // namespace

TEST( ActionEvaluationDataTest, OptionsFromTheSelectText ) {
    ActionMessage314::Extensions extensions;
    extensions.set_process_group_flag( true );
    extensions.set_package_name( "Deploy Patch" );
    std::string const serialized = extensions.SerializeAsString();
    std::string const encoded =
        Base64Encode( std::vector<unsigned char>( serialized.begin(), serialized.end() ) );
    std::string const garbage = Base64Encode( std::vector<unsigned char>{ 0xff, 0xff, 0xff } );

    struct {
        char const* options;
        std::uint32_t initial, minimum, maximum, verifyInitial, distribute;
        double verifyExpire;
        ActionExtensions extensions;
    } const cases[] = {
        { "1|2|3|4|5|6|7", 1, 2, 3, 4, 0, 7.0, {} },
        { "30|60|3600|10|10|1800|300|120", 30, 60, 3600, 10, 120, 300.0, {} },
        // Runs of separators count as one; a trailing one adds nothing.
        { "30||60|3600|10|10|1800|300|", 30, 60, 3600, 10, 0, 300.0, {} },
        { "-1|+2|3|4|5|6|7", 4294967295u, 2, 3, 4, 0, 7.0, {} },
        { nullptr, 1, 1, 1, 1, 9, 1.0, { true, "Deploy Patch" } },
        // Valid Base64 of bytes that are no message: no extensions, no failure.
        { nullptr, 1, 1, 1, 1, 9, 1.0, {} },
    };

    std::string const withExtensions[] = { "1|1|1|1|1|1|1|9|" + encoded,
                                           "1|1|1|1|1|1|1|9|" + garbage };
    int extra = 0;
    for ( auto const& row : cases ) {
        std::string const options = row.options ? row.options : withExtensions[extra++];
        SCOPED_TRACE( options );
        ActionEvaluationData const action = MakeAction( 5, "", {}, options );
        EXPECT_EQ( row.initial, action.initialRetrySeconds );
        EXPECT_EQ( row.minimum, action.minRetrySeconds );
        EXPECT_EQ( row.maximum, action.maxRetrySeconds );
        EXPECT_EQ( row.verifyInitial, action.verifyInitialRetrySeconds );
        EXPECT_EQ( row.distribute, action.distributeSeconds );
        EXPECT_EQ( row.verifyExpire, action.verifyExpireSeconds );
        EXPECT_EQ( row.extensions, action.extensions );
        EXPECT_FALSE( action.hasVerifyGroup );
    }

    ActionEvaluationData const plain( 1, {}, "", 0, MakeQuestionWithoutSelects( kNow ), 0 );
    EXPECT_EQ( 30u, plain.initialRetrySeconds );
    EXPECT_EQ( 3600u, plain.maxRetrySeconds );
    EXPECT_EQ( 1800u, plain.verifyMaxRetrySeconds );
    EXPECT_EQ( 300.0, plain.verifyExpireSeconds );
    ActionEvaluationData const verified( 1, {}, "", 0, MakeQuestion( "", kNow, true ), 0 );
    EXPECT_TRUE( verified.hasVerifyGroup );
    EXPECT_FALSE( verified.verifyGroup.andFlag );
    EXPECT_EQ( 60u, verified.minRetrySeconds );
}

TEST( ActionEvaluationDataTest, BadOptionsFail ) {
    CapturedLog log;
    Assertions::SilenceAssertionFailure( true );
    EXPECT_ASSERTION_FAILURE( MakeAction( 1, "", {}, "1|2|3|4|5|6" ), "values.size() >= 7" );
    Assertions::SilenceAssertionFailure( false );
    // A leading separator gives an empty first value.
    EXPECT_THROW( MakeAction( 1, "", {}, "|1|2|3|4|5|6|7" ), boost::bad_lexical_cast );
    EXPECT_THROW( MakeAction( 1, "", {}, "1|2|x|4|5|6|7" ), boost::bad_lexical_cast );
}

TEST( ActionEvaluationDataTest, TextFormRoundTripAndDamagedInput ) {
    DownloadIdentifier id;
    ActionMessageSigned::FileManifest const file( "setup.sh", 12, "ab", id, true );
    ActionEvaluationData original( 42, { file }, "echo one\necho two", 30,
                                   MakeQuestion( "1|2|3|4|5|6|7|8" ), 0x80000010u );
    original.SetProcessGroupFlag( true );
    std::ostringstream text;
    text << original;
    EXPECT_EQ( 0u, text.str().find( "42\n30\n2147483664\n17\necho one\necho two\n1\n" ) );

    std::istringstream in( text.str() );
    ActionEvaluationData read;
    in >> read;
    ASSERT_TRUE( in );
    EXPECT_EQ( 42u, read.id );
    EXPECT_EQ( original.commandLine, read.commandLine );
    EXPECT_EQ( original.files, read.files );
    EXPECT_EQ( 30u, read.commandTimeout );
    EXPECT_EQ( 0x80000010u, read.retrySeconds );
    EXPECT_EQ( original.Expiration(), read.Expiration() );
    EXPECT_EQ( original.question.SelectWhatHashes(), read.question.SelectWhatHashes() );
    EXPECT_EQ( original.question.SelectFilterGroups(), read.question.SelectFilterGroups() );
    EXPECT_EQ( 8u, read.distributeSeconds );
    EXPECT_FALSE( read.extensions.processGroupFlag );

    // A length beyond the input or a cut record ends at the input's end; nothing changes.
    for ( std::string const& damaged :
          { std::string( "1\n2\n3\n4000000000\nabc" ), text.str().substr( 0, 60 ) } ) {
        std::istringstream cut( damaged );
        ActionEvaluationData target = original;
        cut >> target;
        EXPECT_FALSE( cut );
        EXPECT_EQ( original.commandLine, target.commandLine );
    }
}

class ActionFolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool const started = InitializeCryptosystemNoFIPS();
        ASSERT_TRUE( started );
    }

    ~ActionFolderTest() override { CurrentUserKeyEncryptionKey::SetCustomKeyPath( "" ); }

    ActionFolderTest() {
        CurrentUserKeyEncryptionKey::SetCustomKeyPath( Folder() + "/user.key" );
        CurrentUserKeyEncryptionKey::Init();
    }

    std::string Folder() const { return temp.GetPath().string(); }

    ScopedTempDir temp;
    Posix::ThreadModel threadModel;
    CStandardClock realClock;
    Unix::ChildProcessModel model{ realClock, threadModel };
    ::ChildProcessModel* children = &model;
    StreamFileBufferCache cache{ realClock };
    ActionEvaluationInterface evaluation{ *children, threadModel, cache, Folder(), true, nullptr };
};

TEST_F( ActionFolderTest, RetryAndVerificationBackOff ) {
    struct {
        bool verification;
        std::vector<double> delays;
    } const cases[] = {
        { false, { 30, 60, 120, 240, 480, 960, 1920, 3600, 3600 } },
        { true, { 10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800 } },
    };

    unsigned id = 1;
    for ( auto const& row : cases ) {
        evaluation.AddAction( MakeAction( id, "" ) );
        for ( double delay : row.delays ) {
            evaluation.ScheduleRetry( id, MonotonicTime( 100 ), false, row.verification );
            std::vector<ActionEvaluationData> next;
            EXPECT_EQ( 100 + delay, evaluation.GetNextActionToEvaluate( next ).Seconds() );
        }
        ++id;
    }
    // A stored delay of 1000 is used as it is and doubled.
    evaluation.AddAction( MakeAction( 9, "" ) );
    evaluation.SetRetrySeconds( 9, 1000 );
    EXPECT_TRUE( evaluation.ScheduleRetry( 9, MonotonicTime( 0 ), false, false ) );
    std::vector<ActionEvaluationData> next;
    EXPECT_EQ( 1000, evaluation.GetNextActionToEvaluate( next ).Seconds() );
    EXPECT_EQ( 2000u, evaluation.GetCopyOfAllActions().at( 9 ).retrySeconds );
    // A waiting action is due at once and nothing changes.
    evaluation.SetRetrySeconds( 9, 0x80000005u );
    EXPECT_FALSE( evaluation.ScheduleRetry( 9, MonotonicTime( 3 ), false, false ) );
    next.clear();
    EXPECT_EQ( 3, evaluation.GetNextActionToEvaluate( next ).Seconds() );
}

TEST_F( ActionFolderTest, ShardedFilesAreWantedVerifiedAndReplacedOnMismatch ) {
    CapturedLog log;
    std::string const content = "#!/bin/sh\nexit 0\n";
    std::string const source = Folder() + "/source";
    StringToFile( content, fs::path( source ) );
    DownloadIdentifier id;
    ActionMessageSigned::FileManifest const file( "sub/run.sh", content.size(),
                                                  Sha256Hex( source, content.size() ), id, true );
    ActionMessageSigned::FileManifest const folder( "sub", 0, "", id, false );
    ActionEvaluationData const action = MakeAction( 3, "", { file, folder } );
    evaluation.AddAction( action );
    std::string const target = Folder() + "/Action_3/sub/run.sh";

    std::vector<ActionEvaluationData> list{ action };
    EXPECT_TRUE( evaluation.EvaluateAndReport( list, kNow, MonotonicTime( 0 ) ) );
    EXPECT_EQ( "Downloading.", evaluation.GetActionStatus( 3 ) );
    EXPECT_EQ( ( std::set<std::string>{ target } ), evaluation.GetFileWantedPaths( id ) );
    // Sharded files are asked again every second; the log says so once.
    EXPECT_FALSE( evaluation.EvaluateAndReport( list, kNow, MonotonicTime( 1 ) ) );
    std::vector<ActionEvaluationData> next;
    EXPECT_EQ( 2, evaluation.GetNextActionToEvaluate( next ).Seconds() );

    StringToFile( std::string( "#!/bin/sh\nexit 1\n" ), fs::path( target ) );
    evaluation.EvaluateAndReport( list, kNow, MonotonicTime( 2 ) );
    EXPECT_FALSE( fs::exists( target ) );

    fs::copy_file( source, target );
    EXPECT_TRUE( evaluation.EvaluateAndReport( list, kNow, MonotonicTime( 3 ) ) );
    EXPECT_EQ( "Completed.", evaluation.GetActionStatus( 3 ) );
    EXPECT_TRUE( evaluation.GetFilesWanted().empty() );
    EXPECT_EQ(
        ( std::vector<std::string>{ "Downloading Files.", "Downloading Files",
                                    "Hash mismatch, erasing file and requesting new "
                                    "download: " +
                                        target,
                                    "Files Verified, running action.", "Command Completed" } ),
        LogLines( Folder() + "/Action_3.log" ) );
}

TEST_F( ActionFolderTest, NamesLeavingTheActionFolderAreRefused ) {
    CapturedLog log;
    DownloadIdentifier id;
    for ( std::string const& name :
          std::vector<std::string>{ "../outside", "/etc/passwd", "a//b", "a/../../b" } ) {
        SCOPED_TRACE( name );
        ActionEvaluationData const action =
            MakeAction( 4, "", { ActionMessageSigned::FileManifest( name, 1, "", id, true ) } );
        evaluation.AddAction( action );
        std::vector<ActionEvaluationData> list{ action };
        evaluation.EvaluateAndReport( list, kNow, MonotonicTime( 0 ) );
        EXPECT_EQ( "Failed.", evaluation.GetActionStatus( 4 ) );
        EXPECT_EQ( "Package file name leaves the action folder: " + name,
                   LogLines( Folder() + "/Action_4.log" ).back() );
        evaluation.Clear();
    }
    EXPECT_FALSE( fs::exists( Folder() + "/outside" ) );
}

TEST_F( ActionFolderTest, ExpiredAndStoppedActions ) {
    ActionEvaluationData const expired( 6, {}, "true", 5, MakeQuestion( "1|1|1|1|1|1|1", kNow ),
                                        0 );
    evaluation.AddAction( expired );
    std::vector<ActionEvaluationData> list{ expired };
    EXPECT_FALSE( evaluation.EvaluateAndReport( list, kNow, MonotonicTime( 0 ) ) );
    EXPECT_EQ( "Expired.", evaluation.GetActionStatus( 6 ) );
    EXPECT_EQ( std::vector<std::string>{ "Action Expired." },
               LogLines( Folder() + "/Action_6.log" ) );

    ActionEvaluationData const stopped = MakeAction( 7, "true" );
    evaluation.AddAction( stopped );
    EXPECT_TRUE( evaluation.AddStopAction( 7, kNow ) );
    EXPECT_FALSE( evaluation.AddStopAction( 7, kNow + TimeDifference( 5 ) ) );
    list = { stopped };
    evaluation.EvaluateAndReport( list, kNow, MonotonicTime( 0 ) );
    EXPECT_EQ( "Stopped.", evaluation.GetActionStatus( 7 ) );
    EXPECT_EQ( "Unfound", evaluation.GetActionStatus( 99 ) );
}

TEST_F( ActionFolderTest, CommandRunWritesLogsAndExitCode ) {
    CapturedLog log;
    ActionEvaluationData const action = MakeAction(
        8,
        "/bin/sh -c 'echo \"$KORVEL_ACTION_ID $KORVEL_ACTION_PATH [$KORVEL_CLIENT_SOAP_SESSION]\"; "
        "exit 3'" );
    evaluation.AddAction( action );
    std::vector<ActionEvaluationData> list{ action };
    evaluation.EvaluateAndReport( list, kNow, MonotonicTime( 0 ) );
    EXPECT_EQ( "Completed.", evaluation.GetActionStatus( 8 ) );

    std::vector<std::string> const lines = LogLines( Folder() + "/Action_8.log" );
    std::string const folder = fs::canonical( Folder() + "/Action_8" ).string();
    ASSERT_EQ( 7u, lines.size() );
    EXPECT_EQ( "Files Verified, running action.", lines[0] );
    EXPECT_EQ( "Process Group: false", lines[1] );
    EXPECT_EQ( "CommandLine: " + action.commandLine, lines[2] );
    // The command's own output lands in the same log file.
    EXPECT_EQ( "8 " + folder + " []", lines[3] );
    EXPECT_EQ( 0u, lines[4].find( "Action Timing: " ) );
    EXPECT_EQ( "Action Exit Code: 3", lines[5] );
    EXPECT_EQ( "Command Completed", lines[6] );

    std::vector<std::string> general;
    std::vector<std::string> history;
    for ( CapturedStatement const& statement : log.Statements() ) {
        if ( statement.text.find( "Action 8" ) != 0 ) {
            continue;
        }
        ( statement.name == LogName::ActionHistory ? history : general )
            .push_back( statement.text );
    }
    ASSERT_EQ( 3u, general.size() );
    EXPECT_EQ( "Action 8: executing: " + action.commandLine + "\n", general[0] );
    EXPECT_EQ( "Action 8: child process exited\n", general[1] );
    EXPECT_EQ( 0u, general[2].find( "Action 8: completed in 0." ) );
    EXPECT_NE( std::string::npos, general[2].find( " seconds with exit code 3\n" ) );
    EXPECT_EQ( 2u, history.size() );
}

TEST_F( ActionFolderTest, CommandsGetTheLocalEndpointsSessionToken ) {
    Posix::Network network{ threadModel, realClock };
    Posix::ConnectionAcceptingPump pump{ network, threadModel, realClock, nullptr };
    Posix::StreamPumpFactory pumps{ network, threadModel };
    ClientSOAPServerSettings settings;
    settings.sessionFolder = Folder();
    settings.downloadFolder = Folder();
    ClientSOAPServer server( threadModel, realClock, Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 1 ),
                             pump, pumps, std::move( settings ) );
    ASSERT_EQ( 64u, server.GetSessionToken().size() );
    evaluation.SetClientSOAPServer( server );
    ActionEvaluationData const action =
        MakeAction( 9, "/bin/sh -c 'echo \"[$KORVEL_CLIENT_SOAP_SESSION]\"'" );
    evaluation.AddAction( action );
    std::vector<ActionEvaluationData> list{ action };
    evaluation.EvaluateAndReport( list, kNow, MonotonicTime( 0 ) );
    std::vector<std::string> const lines = LogLines( Folder() + "/Action_9.log" );
    ASSERT_LE( 4u, lines.size() );
    EXPECT_EQ( "[" + server.GetSessionToken() + "]", lines[3] );
}

TEST_F( ActionFolderTest, TimedOutCommandIsKilledWithItsGroup ) {
    CapturedLog log;
    std::string const pidFile = Folder() + "/grandchild";
    fs::create_directory( Folder() + "/Action_9" );
    // The grandchild outlives the shell unless the whole group is killed.
    std::string const command = "/bin/sh -c 'sleep 30 & echo $! > " + pidFile + "; sleep 30'";
    EXPECT_THROW(
        RunActionCommand( 9, "Slow", *children, command, false, Folder() + "/Action_9",
                          Folder() + "/Action_9.log", "token", 1, realClock, false, nullptr ),
        ActionCommandTimedOut );
    EXPECT_TRUE( log.Contains( "Action 9 [Slow]: timed out after 1." ) );
    pid_t const grandchild =
        boost::lexical_cast<pid_t>( TrimWhiteSpace( FileToString( pidFile ) ) );
    // Gone, or a zombie waiting for init to reap it.
    auto alive = [grandchild] {
        std::ifstream stat( "/proc/" + std::to_string( grandchild ) + "/stat" );
        std::string pid, name, state;
        return stat >> pid >> name >> state && state != "Z";
    };
    for ( int i = 0; i < 100 && alive(); ++i ) {
        ::usleep( 20000 );
    }
    EXPECT_FALSE( alive() );

    EXPECT_EQ( "\"" + ExecutableInfo::GetExecutablePath() + "\" --help",
               ProcessActionCommandLineSubstitutions( "$KORVEL_CLIENT_EXECUTABLE --help" ) );
    for ( char const* same :
          { " $KORVEL_CLIENT_EXECUTABLE --help", "$KORVEL_CLIENT_EXECUTABLE" } ) {
        EXPECT_EQ( same, ProcessActionCommandLineSubstitutions( same ) );
    }
    EXPECT_EQ( "Action 42", FormatActionName( 42, "" ) );
}

class ActionManagerTest : public ActionFolderTest {
protected:
    std::unique_ptr<ActionManager> MakeManager( ActionEvaluationInterface& store ) {
        return std::make_unique<ActionManager>( threadModel, clock, stop, config, Folder(),
                                                TimeDifference( 3600 ), TimeDifference( 1e8 ),
                                                TimeDifference( 7 * 86400 ), store, 1 );
    }

    std::string Config( char const* name ) const { return Folder() + "/config/" + name; }

    SimulatedClock clock{ kNow, MonotonicTime( 1000 ) };
    StopEvent stop;
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, Folder(),
                          Posix::MakeIP4SocketAddress( 10, 1, 1, 1, 52311 ) };
};

TEST_F( ActionManagerTest, DistributedStartsAndSecondStart ) {
    CapturedLog log;
    auto manager = MakeManager( evaluation );

    struct {
        unsigned window, minimum;
        double expiresIn;
        unsigned retrySeconds;
    } const cases[] = {
        { 0, 0, 86400, 0 },
        // 30 s left: the start is 60 s before expiry, which is now past.
        { 300, 0, 30, 0x80000000u | 60 },
        { 0, 0, -10, 0 },
    };

    unsigned id = 20;
    for ( auto const& row : cases ) {
        manager->SetDistributeOverTimeInSeconds( row.minimum );
        ActionEvaluationData action( id, {}, "", 0,
                                     MakeQuestion( "1|1|1|1|1|1|1|" + std::to_string( row.window ),
                                                   kNow + TimeDifference( row.expiresIn ) ),
                                     0 );
        manager->MakeActionHappen( action, kNow );
        EXPECT_EQ( row.retrySeconds, evaluation.GetCopyOfAllActions().at( id ).retrySeconds );
        EXPECT_EQ( row.window ? "Waiting." : "Unfound", evaluation.GetActionStatus( id ) );
        ++id;
    }
    // A window of 600 over 86400 s left puts the start within the next 600 s.
    manager->MakeActionHappen(
        ActionEvaluationData( 30, {}, "", 0, MakeQuestion( "1|1|1|1|1|1|1|600" ), 0 ), kNow );
    std::uint32_t const retry = evaluation.GetCopyOfAllActions().at( 30 ).retrySeconds & 0x7fffffff;
    EXPECT_LE( 86400u - 600u, retry );
    EXPECT_GE( 86400u, retry );
    EXPECT_EQ( 4u + 0u, manager->ScheduleForTesting().Size() );

    manager->Start();
    manager->Start();
    EXPECT_TRUE( log.Contains( "Action Thread is Already started... not starting it again." ) );
    manager->Stop();
    EXPECT_TRUE( manager->IsStopped() );
}

TEST_F( ActionManagerTest, StateFilesAreExactAndSurviveRestart ) {
    {
        auto manager = MakeManager( evaluation );
        evaluation.SetActionStatus( 17, "Completed.", AbsoluteTime( 631152000 ) );
        evaluation.SetActionStatus( 17, "Completed.", kNow );
        manager->MakeActionHappen( MakeAction( 17, "" ), kNow );
        manager->MakeActionStop( 18, AbsoluteTime( 0 ), MonotonicTime( 1000 ) );
        manager->MakeActionStop( 19, kNow + TimeDifference( 1000 ), MonotonicTime( 1000 ) );
        manager->SaveIfDirty();
        manager->SaveStatusesIfDirty();
        EXPECT_FALSE( manager->IsDirtyForTesting() );
    }
    EXPECT_EQ( "1\n17 631152000\nCompleted.\n\n", FileToString( Config( "ActionStatuses.ast" ) ) );
    std::string const actions = FileToString( Config( "ActionManager2.ams" ) );
    std::ostringstream record;
    record << evaluation.GetCopyOfAllActions().at( 17 );
    EXPECT_EQ( 0u, record.str().find( "17\n60\n0\n0\n\n0\n" ) );
    EXPECT_EQ( "1\n" + record.str() + "2\n18 31622400\n19 731623400\n\n", actions );
    std::string const wanted = FileToString( Config( "ActionManagerFW.ams" ) );
    EXPECT_NE( std::string::npos, wanted.find( "\n                   0 { \n} \n" ) );
    EXPECT_FALSE( fs::exists( Folder() + "/temp/ActionManager2.ams.tmp" ) );

    // A fresh store over the same folder reads everything back.
    ActionEvaluationInterface restarted( *children, threadModel, cache, Folder(), true, nullptr );
    auto manager = MakeManager( restarted );
    EXPECT_EQ( 1u, restarted.GetCopyOfAllActions().count( 17 ) );
    // A stop outlives its expiration by the clean-expired interval only.
    EXPECT_FALSE( restarted.IsActionStopped( 18 ) );
    EXPECT_TRUE( restarted.IsActionStopped( 19 ) );
    EXPECT_EQ( "Completed.", restarted.GetActionStatus( 17 ) );
}

TEST_F( ActionManagerTest, EmptyActionFileIsExactAndBothFormsLoad ) {
    fs::create_directories( Folder() + "/config" );
    MakeManager( evaluation )->SaveToFile1();
    EXPECT_EQ( "0\n0\n\n", FileToString( Config( "ActionManager2.ams" ) ) );

    // Older versions wrote an empty line before the stop count, with and without actions.
    std::ostringstream record;
    record << MakeAction( 4, "" );

    struct {
        std::string text;
        std::size_t actions;
    } const cases[] = {
        { "0\n1\n19 731623400\n\n", 0 },
        { "0\n\n1\n19 731623400\n\n", 0 },
        { "1\n" + record.str() + "1\n19 731623400\n\n", 1 },
        { "1\n" + record.str() + "\n1\n19 731623400\n\n", 1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        StringToFile( c.text, fs::path( Config( "ActionManager2.ams" ) ) );
        ActionEvaluationInterface restarted( *children, threadModel, cache, Folder(), true,
                                             nullptr );
        auto manager = MakeManager( restarted );
        EXPECT_EQ( c.actions, restarted.GetCopyOfAllActions().size() );
        EXPECT_TRUE( restarted.IsActionStopped( 19 ) );
    }
}

TEST_F( ActionManagerTest, LinksAtTheTemporaryNamesAreRemovedNotFollowed ) {
    auto manager = MakeManager( evaluation );
    StringToFile( std::string( "kept" ), fs::path( Folder() + "/victim" ) );
    char const* const names[] = { "ActionManager2.ams", "ActionManagerFW.ams",
                                  "ActionStatuses.ast" };
    for ( char const* name : names ) {
        fs::create_symlink( Folder() + "/victim", Folder() + "/temp/" + name + ".tmp" );
    }
    manager->MakeActionHappen( MakeAction( 3, "" ), kNow );
    evaluation.SetActionStatus( 3, "Completed.", kNow );
    manager->SaveIfDirty();
    manager->SaveStatusesIfDirty();
    EXPECT_FALSE( manager->IsDirtyForTesting() );
    EXPECT_FALSE( evaluation.statusesChanged );
    EXPECT_EQ( "kept", FileToString( Folder() + "/victim" ) );
    for ( char const* name : names ) {
        SCOPED_TRACE( name );
        EXPECT_TRUE( fs::is_regular_file( fs::symlink_status( Config( name ) ) ) );
        EXPECT_FALSE( fs::exists( fs::symlink_status( Folder() + "/temp/" + name + ".tmp" ) ) );
    }
}

TEST_F( ActionManagerTest, FailedSaveKeepsThePreviousStateAndTheFlag ) {
    CapturedLog log;
    auto manager = MakeManager( evaluation );
    manager->MakeActionHappen( MakeAction( 1, "" ), kNow );
    manager->SaveIfDirty();
    std::string const before = FileToString( Config( "ActionManager2.ams" ) );

    // Without a temporary folder nothing can be written.
    fs::remove_all( Folder() + "/temp" );
    StringToFile( std::string( "not a folder" ), fs::path( Folder() + "/temp" ) );
    manager->MakeActionHappen( MakeAction( 2, "" ), kNow );
    manager->SaveIfDirty();
    EXPECT_TRUE( manager->IsDirtyForTesting() );
    EXPECT_TRUE( log.Contains( "Failed to save action manager file: " ) );
    EXPECT_EQ( before, FileToString( Config( "ActionManager2.ams" ) ) );

    fs::remove( Folder() + "/temp" );
    fs::create_directory( Folder() + "/temp" );
    manager->SaveIfDirty();
    EXPECT_FALSE( manager->IsDirtyForTesting() );
    EXPECT_EQ( 0u, FileToString( Config( "ActionManager2.ams" ) ).find( "2\n" ) );
}

TEST_F( ActionManagerTest, DamagedStatusFilesEndAndProtectedFilesSwitch ) {
    CapturedLog log;
    fs::create_directories( Folder() + "/config" );
    StringToFile( std::string( "4000000000\n17 631152000\nCompleted.\nbad line\nX.\n" ),
                  fs::path( Config( "ActionStatuses.ast" ) ) );
    config.stateProtectedFlag.Set( true );
    auto manager = MakeManager( evaluation );
    EXPECT_EQ( "Completed.", evaluation.GetActionStatus( 17 ) );
    manager->MakeActionHappen( MakeAction( 5, "" ), kNow );
    manager->SaveIfDirty();
    EXPECT_TRUE( fs::exists( Config( "ActionManager2.ams.enc" ) ) );
    EXPECT_FALSE( fs::exists( Config( "ActionManager2.ams" ) ) );

    config.stateProtectedFlag.Set( false );
    ActionEvaluationInterface restarted( *children, threadModel, cache, Folder(), true, nullptr );
    auto reloaded = MakeManager( restarted );
    EXPECT_EQ( 1u, restarted.GetCopyOfAllActions().count( 5 ) );
    reloaded->MakeActionHappen( MakeAction( 6, "" ), kNow );
    reloaded->SaveIfDirty();
    EXPECT_TRUE( fs::exists( Config( "ActionManager2.ams" ) ) );
    EXPECT_FALSE( fs::exists( Config( "ActionManager2.ams.enc" ) ) );
}

TEST_F( ActionManagerTest, WaitingActionKeepsItsStartAcrossRestart ) {
    auto manager = MakeManager( evaluation );
    manager->MakeActionHappen(
        ActionEvaluationData( 50, {}, "", 0, MakeQuestion( "1|1|1|1|1|1|1|600" ), 0 ), kNow );
    manager->SaveIfDirty();
    std::uint32_t const retry = evaluation.GetCopyOfAllActions().at( 50 ).retrySeconds;
    double const planned = 86400.0 - ( retry & 0x7fffffffu );

    // The loader alone, on a new monotonic clock 100 s of wall time later.
    ScopedTempDir other;
    ActionEvaluationInterface restarted( *children, threadModel, cache, other.GetPath().string(),
                                         true, nullptr );
    ActionManager second( threadModel, clock, stop, config, other.GetPath().string(), 3600, 1e8,
                          7 * 86400, restarted, 1 );
    fs::copy_file( Config( "ActionManager2.ams" ), other.GetPath() / "config/ActionManager2.ams" );
    second.LoadFromFile1( kNow + TimeDifference( 100 ), MonotonicTime( 5000 ) );
    std::vector<ActionEvaluationData> next;
    EXPECT_EQ( 5000 + planned - 100, restarted.GetNextActionToEvaluate( next ).Seconds() );
    ASSERT_EQ( 1u, next.size() );
    EXPECT_EQ( retry, next.front().retrySeconds );
}

TEST_F( ActionManagerTest, RunActionEvaluatesSavesAndQuitsOnStop ) {
    CapturedLog log;
    auto manager = MakeManager( evaluation );
    DownloadIdentifier id;
    evaluation.AddAction(
        MakeAction( 40, "", { ActionMessageSigned::FileManifest( "f", 1, "00", id, true ) } ) );
    evaluation.AddAction( MakeAction( 41, "" ) );
    evaluation.ScheduleRetry( 41, MonotonicTime( 1 ), false, false );
    std::size_t const before = manager->ScheduleForTesting().Size();
    WorkEvent const event{ ScheduledItem( nullptr, MonotonicTime( 0 ), 0 ),
                           clock,
                           kNow,
                           MonotonicTime( 1000 ),
                           0,
                           false };
    EXPECT_FALSE( manager->RunAction( event, 40 ).quit );
    EXPECT_EQ( "Downloading.", evaluation.GetActionStatus( 40 ) );
    EXPECT_FALSE( manager->IsDirtyForTesting() );
    // The action due next is put on the schedule.
    EXPECT_EQ( before + 1, manager->ScheduleForTesting().Size() );
    EXPECT_NE( std::string::npos,
               FileToString( Config( "ActionManagerFW.ams" ) ).find( "/Action_40/f\" \n" ) );

    stop.RequestStop();
    evaluation.AddAction( MakeAction( 42, "" ) );
    EXPECT_TRUE( manager->RunAction( event, 42 ).quit );
    EXPECT_EQ( "Unfound", evaluation.GetActionStatus( 42 ) );
}

TEST_F( ActionManagerTest, OldActionLogsAreRemovedByName ) {
    std::time_t const old = AbsoluteTime_to_time_t( kNow ) - 10 * 86400;

    struct {
        char const* name;
        bool kept;
    } const cases[] = {
        { "Action_5.log", false },  { "Action_12.log.1", false }, { "Action_0.log", true },
        { "Action_abc.log", true }, { "Action_.log", true },      { "Other_5.log", true },
    };

    for ( auto const& row : cases ) {
        fs::path const path = temp.GetPath() / row.name;
        StringToFile( std::string( "x" ), path );
        fs::last_write_time( path, old );
    }
    StringToFile( std::string( "x" ), temp.GetPath() / "Action_6.log" );
    fs::last_write_time( temp.GetPath() / "Action_6.log", AbsoluteTime_to_time_t( kNow ) );
    auto manager = MakeManager( evaluation );
    for ( auto const& row : cases ) {
        EXPECT_EQ( row.kept, fs::exists( temp.GetPath() / row.name ) ) << row.name;
    }
    EXPECT_TRUE( fs::exists( temp.GetPath() / "Action_6.log" ) );
}

TEST_F( ActionManagerTest, LegacyStatusFilesAreMigratedAndDamagedActionsEndTheLoad ) {
    StringToFile( std::string( "Completed.\nignored\n" ), temp.GetPath() / "Action_7.status" );
    StringToFile( std::string( "x" ), temp.GetPath() / "logs-not-a-status" );
    fs::create_directories( temp.GetPath() / "config" );
    std::ostringstream actions;
    actions << "3\n" << MakeAction( 1, "true" ) << "\n2\n1\n";
    StringToFile( actions.str(), fs::path( Config( "ActionManager2.ams" ) ) );

    auto manager = MakeManager( evaluation );
    EXPECT_EQ( "Completed.", evaluation.GetActionStatus( 7 ) );
    EXPECT_FALSE( fs::exists( temp.GetPath() / "Action_7.status" ) );
    EXPECT_FALSE( fs::exists( temp.GetPath() / "logs/Action_7.status" ) );
    EXPECT_TRUE( evaluation.statusesChanged );
    // The first record is kept; the damaged rest is not read.
    EXPECT_EQ( 1u, evaluation.GetCopyOfAllActions().size() );
}

TEST_F( ActionFolderTest, SensorEnvironmentReachesTheCommand ) {
    CapturedLog log;
    SensorEnvironment environment( threadModel );
    fs::create_directory( Folder() + "/Action_11" );
    std::optional<std::int32_t> const code = RunActionCommand(
        11, "", *children, "/bin/sh -c 'echo \"$KORVEL_CLIENT_EXECUTABLE|$KORVEL_ACTION_ID\"'",
        false, Folder() + "/Action_11", Folder() + "/out", "", 30, realClock, false, &environment );
    EXPECT_EQ( 0, code );
    EXPECT_EQ( ExecutableInfo::GetExecutablePath() + "|11\n", FileToString( Folder() + "/out" ) );
    // Nothing of the run reaches the action history when it is not asked for.
    for ( CapturedStatement const& statement : log.Statements() ) {
        EXPECT_NE( LogName::ActionHistory, statement.name );
    }
}

TEST_F( ActionManagerTest, ActionThreadRunsDueItemsBeforeItsQuit ) {
    CapturedLog log;
    auto manager = MakeManager( evaluation );
    manager->Start();
    manager->MakeActionHappen( MakeAction( 60, "" ), kNow );
    // Due at the same moment, so it runs after the evaluation.
    std::promise<void> ran;
    manager->ScheduleForTesting().PushAt(
        clock.NowMonotonic(),
        [&ran]( WorkEvent const& ) {
            ran.set_value();
            return WorkReply();
        },
        0 );
    ran.get_future().wait();
    manager->Stop();
    EXPECT_EQ( "Completed.", evaluation.GetActionStatus( 60 ) );
    EXPECT_TRUE( log.Contains( "RunAction Calling EvaluateAndReport for aid 60" ) );
    EXPECT_TRUE( manager->IsStopped() );
}
