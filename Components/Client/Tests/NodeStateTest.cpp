// NodeStateTest.cpp - node state saved and loaded in plain and protected form, computer ids, the
// one-save-at-a-time rule, a save killed mid-write, and the value system's settings.

#include "Client/NodeState.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Client/MainChildServiceOperations.h"
#include "Client/Questions/NodeCollection.h"
#include "Config/MockAppConfig.h"
#include "Cryptosystem/CurrentUserKeyEncryptionKey.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/StringUtilities.h"
#include "Logging/ActivityCounters.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/StringHashMessage.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

// Nodes as "address id" lines; a hook may hold the writer inside its text.
class TestNodes : public NodeStateCollection {
public:
    std::unique_ptr<NodeStateCollection> Clone() const override {
        return std::make_unique<TestNodes>( *this );
    }

    void WriteText( std::ostream& out ) const override {
        for ( auto const& [address, id] : nodes ) {
            out << address << " " << id << "\n";
            if ( duringWrite ) {
                duringWrite();
            }
        }
    }

    void ReadText( std::istream& in ) override {
        std::string line;
        while ( std::getline( in, line ) ) {
            std::istringstream fields( line );
            std::uint32_t address = 0;
            std::uint32_t id = 0;
            if ( !( fields >> address >> id ) ) {
                throw DetailedException( "bad node line" );
            }
            nodes[address] = id;
        }
    }

    std::vector<std::uint32_t> NodeAddresses() const override {
        std::vector<std::uint32_t> addresses;
        for ( auto const& entry : nodes ) {
            addresses.push_back( entry.first );
        }
        return addresses;
    }

    std::uint32_t DefaultNodeComputerId() const override {
        return nodes.empty() ? 0 : nodes.begin()->second;
    }

    std::uint32_t GetComputerId( std::uint32_t address ) const override {
        return nodes.at( address );
    }

    void SetComputerId( std::uint32_t address, std::uint32_t id ) override {
        nodes.at( address ) = id;
    }

    void AddNode( std::uint32_t address, std::uint32_t id ) override { nodes[address] = id; }

    std::map<std::uint32_t, std::uint32_t> nodes;
    std::function<void()> duringWrite;
};

struct NodeStateTest : ::testing::Test {
    static void SetUpTestSuite() {
        static bool const started = InitializeCryptosystemNoFIPS();
        ASSERT_TRUE( started );
    }

    NodeStateTest() {
        fs::create_directories( folder );
        CurrentUserKeyEncryptionKey::SetCustomKeyPath( Folder() + "/user.key" );
        CurrentUserKeyEncryptionKey::Init();
    }

    ~NodeStateTest() override {
        CurrentUserKeyEncryptionKey::SetCustomKeyPath( "" );
        boost::system::error_code error;
        fs::remove_all( folder, error );
    }

    std::string Folder() const { return folder.string(); }

    std::string Path() const { return Folder() + "/NodeState9.txt"; }

    TestNodes Load( bool protectedState ) {
        TestNodes loaded;
        persistence.LoadNodeState( Path(), "ComputerID", loaded, protectedState );
        return loaded;
    }

    void Save( NodeStateCollection const& nodes, bool protectedState ) {
        persistence.SaveNodeState( Path(), nodes, protectedState );
        persistence.WaitForNodeStateSave();
    }

    fs::path folder = fs::temp_directory_path() / fs::unique_path( "nodestate-%%%%-%%%%" );
    MockAppConfig settings;
    CStandardClock clock;
    Posix::ThreadModel threadModel;
    MainChildServiceOperations services{ settings, clock, threadModel };
    NodeStatePersistence persistence{ services, threadModel };
};

}  // namespace

TEST_F( NodeStateTest, SavedPlainAndProtectedAndConvertedWhenProtectionChanges ) {
    settings.SetNumeric( "ComputerID", 77 );
    TestNodes nodes;
    nodes.nodes = { { 0, 77 }, { 5, 77 } };
    Save( nodes, false );
    EXPECT_EQ( FileToString( Path() ), "0 77\n5 77\n" );
    EXPECT_FALSE( fs::exists( Path() + ".enc" ) );
    EXPECT_FALSE( fs::exists( Path() + ".tmp" ) );

    struct stat status {};

    ASSERT_EQ( ::stat( Path().c_str(), &status ), 0 );
    EXPECT_EQ( status.st_mode & 0777, 0600u );

    // Protection switched on: the plain file is still read, and the next save converts it.
    CapturedLog log;
    EXPECT_EQ( Load( true ).nodes, nodes.nodes );
    EXPECT_TRUE( log.Contains( "Node file loaded with 2 nodes. " ) );
    nodes.nodes[9] = 77;
    Save( nodes, true );
    EXPECT_FALSE( fs::exists( Path() ) );
    std::string const blob = FileToString( Path() + ".enc" );
    // The whole plain text, not a two-digit number that random cipher bytes can hold.
    EXPECT_EQ( blob.find( "0 77\n5 77\n9 77\n" ), std::string::npos );
    EXPECT_EQ( Load( true ).nodes, nodes.nodes );
    // Switched off again: the protected file is read until a plain save replaces it.
    EXPECT_EQ( Load( false ).nodes, nodes.nodes );
    Save( nodes, false );
    EXPECT_FALSE( fs::exists( Path() + ".enc" ) );
    EXPECT_EQ( Load( false ).nodes, nodes.nodes );
}

TEST_F( NodeStateTest, ComputerIdIsKeptOrRenewedAndGivenToEveryNode ) {
    struct Case {
        char const* name;
        Potential<unsigned> stored;
        std::string file;  // empty: no file
        bool renewed;
        unsigned expected;  // when not renewed
        std::vector<std::string> logged;
    } const cases[] = {
        { "stored id wins",
          42u,
          "0 5\n3 0\n",
          false,
          42,
          { "Node with address 0 has computer ID 5 which dooes not match stored computer ID 42. "
            "Overriding" } },
        { "no setting: the default node's id", Potential<unsigned>(), "0 9\n3 9\n", false, 9, {} },
        { "no setting, default node without id", Potential<unsigned>(), "0 0\n", true, 0, {} },
        { "setting 0 with nodes",
          0u,
          "0 5\n3 7\n",
          true,
          0,
          { "Node with address 0 has computer ID 5 ", "Node with address 3 has computer ID 7 " } },
        { "first start", Potential<unsigned>(), "", true, 0, { "Node file loading error: " } },
        { "bad file", 11u, "0 x\n", false, 11, { "Node file loading error: bad node line" } },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        CapturedLog log;
        settings.Remove( "ComputerID" );
        if ( c.stored.Exists() ) {
            settings.SetNumeric( "ComputerID", c.stored.Get() );
        }
        fs::remove( Path() );
        if ( !c.file.empty() ) {
            StringToFile( c.file, fs::path( Path() ) );
        }
        TestNodes const loaded = Load( false );
        unsigned const id = settings.GetNumericOr( "ComputerID", 0 );
        if ( c.renewed ) {
            EXPECT_NE( id, 0u );
            EXPECT_NE( id, c.stored.Exists() ? c.stored.Get() : 0u );
        } else {
            EXPECT_EQ( id, c.expected );
        }
        EXPECT_EQ( TheActivityCounters().Get( ActivityCounters::computerID ), id );
        ASSERT_FALSE( loaded.nodes.empty() );
        for ( auto const& [address, nodeId] : loaded.nodes ) {
            EXPECT_EQ( nodeId, id ) << address;
        }
        for ( std::string const& text : c.logged ) {
            EXPECT_TRUE( log.Contains( text ) ) << log.AllText();
        }
    }
}

TEST_F( NodeStateTest, ASaveAskedForWhileOneRunsIsDropped ) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    unsigned writes = 0;
    TestNodes nodes;
    nodes.nodes = { { 0, 1 } };
    nodes.duringWrite = [&] {
        std::unique_lock<std::mutex> lock( mutex );
        ++writes;
        inside = true;
        changed.notify_all();
        changed.wait( lock, [&] { return release; } );
    };
    persistence.SaveNodeState( Path(), nodes, false );
    {
        std::unique_lock<std::mutex> lock( mutex );
        changed.wait( lock, [&] { return inside; } );
    }
    EXPECT_TRUE( persistence.IsSaveInProgressForTesting() );
    persistence.SaveNodeState( Path(), nodes, false );
    {
        std::lock_guard<std::mutex> lock( mutex );
        release = true;
    }
    changed.notify_all();
    persistence.WaitForNodeStateSave();
    EXPECT_EQ( writes, 1u );
    EXPECT_FALSE( persistence.IsSaveInProgressForTesting() );
    persistence.SaveNodeState( Path(), nodes, false );
    persistence.WaitForNodeStateSave();
    EXPECT_EQ( writes, 2u );
}

TEST_F( NodeStateTest, ASaveKilledMidWriteLeavesTheOldFile ) {
    for ( bool const protectedState : { false, true } ) {
        SCOPED_TRACE( protectedState );
        settings.SetNumeric( "ComputerID", 3 );
        TestNodes old;
        old.nodes = { { 0, 3 } };
        Save( old, protectedState );
        std::string const target = protectedState ? Path() + ".enc" : Path();
        std::string const before = FileToString( target );

        TestNodes bigger;
        for ( std::uint32_t i = 0; i < 20000; ++i ) {
            bigger.nodes[i] = 3;
        }
        int ready[2];
        ASSERT_EQ( ::pipe( ready ), 0 );
        pid_t const child = ::fork();
        ASSERT_GE( child, 0 );
        if ( child == 0 ) {
            unsigned count = 0;
            bigger.duringWrite = [&] {
                // Well past the first buffer of the file, then held until killed.
                if ( ++count == 10000 ) {
                    char const byte = 1;
                    (void)!::write( ready[1], &byte, 1 );
                    for ( ;; ) {
                        ::pause();
                    }
                }
            };
            WriteNodeStateFile( Path(), bigger, protectedState );
            ::_exit( 0 );
        }
        char byte = 0;
        ASSERT_EQ( ::read( ready[0], &byte, 1 ), 1 );
        ::kill( child, SIGKILL );
        int status = 0;
        ::waitpid( child, &status, 0 );
        ::close( ready[0] );
        ::close( ready[1] );
        EXPECT_EQ( FileToString( target ), before );
        EXPECT_EQ( Load( protectedState ).nodes, old.nodes );
    }
}

TEST_F( NodeStateTest, WriteFailuresAreLoggedAndTheOldFileStays ) {
    CapturedLog log;
    TestNodes nodes;
    nodes.nodes = { { 0, 1 } };
    WriteNodeStateFile( Folder() + "/missing/NodeState9.txt", nodes, false );
    EXPECT_TRUE( log.Contains( "Node file not saved. Message: Failed to open file" ) );
    // A link planted at the temporary name is removed, not followed, and the save goes on.
    StringToFile( std::string( "kept" ), fs::path( Folder() + "/victim" ) );
    for ( char const* target : { "/elsewhere", "/victim" } ) {
        SCOPED_TRACE( target );
        fs::remove( Path() );
        fs::create_symlink( Folder() + target, Path() + ".tmp" );
        WriteNodeStateFile( Path(), nodes, false );
        EXPECT_FALSE( fs::exists( Folder() + "/elsewhere" ) );
        EXPECT_EQ( FileToString( Folder() + "/victim" ), "kept" );
        EXPECT_EQ( FileToString( Path() ), "0 1\n" );
        EXPECT_FALSE( fs::exists( fs::symlink_status( Path() + ".tmp" ) ) );
    }
}

TEST_F( NodeStateTest, ValueSystemSettingsAreWrittenWhenTheyChange ) {
    HypothesisVolumeControls controls;
    controls.valueThreshold = 0.1;
    controls.prevalenceRequiredConfidence = 0.5;
    persistence.SaveVolumeControls( controls );
    EXPECT_EQ( settings.GetStringOr( "ValueSystem.ValueThreshold", "" ), "0.10000000000000001" );
    EXPECT_EQ( settings.GetStringOr( "ValueSystem.PrevalenceRequiredConfidence", "" ), "0.5" );
    EXPECT_EQ( settings.GetStringOr( "ValueSystem.CorrelationVolumeMultiplier", "" ), "1" );
    EXPECT_EQ( settings.GetChildKeys( "ValueSystem" ).size(), 8u );
    // Unchanged controls are not written again, even over a changed setting.
    settings.SetString( "ValueSystem.ValueThreshold", "outside" );
    persistence.SaveVolumeControls( controls );
    EXPECT_EQ( settings.GetStringOr( "ValueSystem.ValueThreshold", "" ), "outside" );

    persistence.SaveEventValues( { { EventID{ 7, 8 }, 0.0 },  // value 0, first id not 0: skipped
                                   { EventID{ 0, 8 }, 0.0 },
                                   { EventID{ 7, 9 }, 2.5 } } );
    EXPECT_FALSE( settings.GetValue( "ValueSystem.7 8" ).Exists() );
    EXPECT_EQ( settings.GetStringOr( "ValueSystem.0 8", "" ), "0" );
    EXPECT_EQ( settings.GetStringOr( "ValueSystem.7 9", "" ), "2.5" );
}

TEST_F( NodeStateTest, TheAgentsNodeCollectionRoundTripsInBothForms ) {
    settings.SetNumeric( "ComputerID", 12 );
    NodeCollection nodes;
    nodes.AddNode( 0, Node( 0 ) );
    nodes.AddNode( 7, Node( 7 ) );
    NodeCollectionState const state( nodes );
    for ( bool const protectedState : { false, true } ) {
        SCOPED_TRACE( protectedState );
        CapturedLog log;
        Save( state, protectedState );
        NodeCollection loaded;
        NodeCollectionState loading( loaded );
        persistence.LoadNodeState( Path(), "ComputerID", loading, protectedState );
        EXPECT_EQ( loaded.NodeOrder(), ( std::vector<std::uint32_t>{ 0, 7 } ) );
        // Every node answers as the stored computer.
        EXPECT_EQ( loaded.AddressToNode( 0 ).address, 12u );
        EXPECT_EQ( loaded.AddressToNode( 7 ).address, 12u );
        EXPECT_TRUE( log.Contains( "Node file loaded with 2 nodes. " ) ) << log.AllText();
        EXPECT_FALSE( log.Contains( "Node file loading error" ) );
        EXPECT_EQ( TheActivityCounters().Get( ActivityCounters::computerID ), 12u );
    }
    // A first start makes the default node.
    fs::remove( Path() );
    fs::remove( Path() + ".enc" );
    NodeCollection fresh;
    NodeCollectionState freshState( fresh );
    persistence.LoadNodeState( Path(), "ComputerID", freshState, false );
    EXPECT_EQ( fresh.NodeOrder(), std::vector<std::uint32_t>{ 0 } );
    EXPECT_EQ( fresh.AddressToNode( 0 ).address, 12u );
}
