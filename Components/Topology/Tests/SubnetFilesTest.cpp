// SubnetFilesTest.cpp - subnet files parsed from disk and reloaded when their last-write time
// changes.

#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Config/GetterFunc.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopInterface.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

namespace {

// A private folder removed with its files afterwards.
struct Folder {
    std::string path;

    Folder() {
        std::string pattern =
            ( std::filesystem::temp_directory_path() / "SubnetFiles-XXXXXX" ).string();
        path = ::mkdtemp( pattern.data() );
    }

    ~Folder() { std::filesystem::remove_all( path ); }
};

class Stop : public StopInterface {
public:
    bool stopped = false;

    bool IsStopped() const override { return stopped; }
};

ClientAddress At( unsigned char a, unsigned char b, unsigned char c, unsigned char d ) {
    SocketAddress const address = Posix::MakeIP4SocketAddress( a, b, c, d, 17472 );
    return ClientAddress( address, address );
}

struct SubnetFilesTest : ::testing::Test {
    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 1000 ) };
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, "/nonexistent",
                          Posix::MakeIP4SocketAddress( 10, 1, 1, 1, 1 ) };
    Folder folder;
    std::string path = folder.path + "/Subnets.txt";
    Stop stop;

    // Writes the file and gives it the last-write time.
    void Write( std::string const& content, long stamp ) {
        std::ofstream( path, std::ios::binary | std::ios::trunc ) << content;
        Touch( stamp );
    }

    void Touch( long stamp ) {
        utimbuf const times{ stamp, stamp };
        ASSERT_EQ( ::utime( path.c_str(), &times ), 0 );
    }
};

TEST_F( SubnetFilesTest, ParsesRangesCommentsAndBadLines ) {
    Write(
        "# heading\r\n\r\n  10.0.0.0/8  ; office\n; "
        "note\nnot-an-address\n10.0.0.0\r2001:db8::/32\n",
        5000 );
    CapturedLog log( 100 );
    std::vector<IP6AddressRange> const ranges = LoadSubnetList( path );
    ASSERT_EQ( ranges.size(), 2u );
    EXPECT_EQ( ranges[0].PrefixLength(), 104u );
    EXPECT_EQ( ranges[1].PrefixLength(), 32u );
    // Runs of CR and LF are one separator, so the bad lines are pieces 4 and 5.
    EXPECT_TRUE(
        log.Contains( "Failed to load part of subnet list " + path + ". Bad address on line 4" ) );
    EXPECT_TRUE(
        log.Contains( "Failed to load part of subnet list " + path + ". Bad address on line 5" ) );
    EXPECT_TRUE( log.Contains( "Loaded subnets: 2" ) );

    Write( "# only\n;comments\n", 5000 );
    log.Clear();
    EXPECT_TRUE( LoadSubnetList( path ).empty() );
    EXPECT_TRUE( log.Contains( "Loaded subnets: 0" ) );

    log.Clear();
    EXPECT_TRUE( LoadSubnetList( path + ".missing" ).empty() );
    EXPECT_TRUE( log.Contains( "Failed to load subnets file " + path + ".missing: " ) );
}

TEST_F( SubnetFilesTest, WriteStampIsTheModificationTime ) {
    Write( "", 123456 );
    EXPECT_EQ( GetFileWriteStamp( path ), 123456 );
    EXPECT_EQ( GetFileWriteStamp( path + ".missing" ), 0 );
    Touch( -50 );
    EXPECT_EQ( GetFileWriteStamp( path ), 0 );
}

TEST_F( SubnetFilesTest, IsolatedSetReloadsOnlyWhenTheStampChanges ) {
    EXPECT_TRUE( config.IsIsolatedAddress( At( 127, 0, 0, 1 ) ) );
    EXPECT_FALSE( config.IsIsolatedAddress( At( 10, 1, 2, 3 ) ) );

    Write( "10.0.0.0/8\n", 1000 );
    config.LoadIsolatedSubnets( path, stop );
    EXPECT_TRUE( config.IsIsolatedAddress( At( 10, 1, 2, 3 ) ) );
    EXPECT_FALSE( config.IsIsolatedAddress( At( 11, 1, 2, 3 ) ) );

    // New content under the old stamp is not read.
    Write( "11.0.0.0/8\n", 1000 );
    config.LoadIsolatedSubnets( path, stop );
    EXPECT_TRUE( config.IsIsolatedAddress( At( 10, 1, 2, 3 ) ) );

    stop.stopped = true;
    Touch( 2000 );
    config.LoadIsolatedSubnets( path, stop );
    EXPECT_TRUE( config.IsIsolatedAddress( At( 10, 1, 2, 3 ) ) );

    stop.stopped = false;
    GetterFunc<std::string> const getter( [this] { return path; } );
    config.LoadIsolatedSubnetsCallback( getter, stop );
    EXPECT_FALSE( config.IsIsolatedAddress( At( 10, 1, 2, 3 ) ) );
    EXPECT_TRUE( config.IsIsolatedAddress( At( 11, 1, 2, 3 ) ) );
    EXPECT_TRUE( config.IsIsolatedAddress( At( 127, 0, 0, 1 ) ) );
}

TEST_F( SubnetFilesTest, VanishedFileKeepsTheLastGoodLists ) {
    Write( "10.0.0.0/8\n", 1000 );
    config.LoadIsolatedSubnets( path, stop );
    config.LoadSeparatedSubnets( path, stop );
    ASSERT_TRUE( config.IsIsolatedAddress( At( 10, 1, 2, 3 ) ) );
    ASSERT_EQ( config.GetSeparatedSubnetId( At( 10, 1, 2, 3 ) ), 1u );

    ASSERT_EQ( ::unlink( path.c_str() ), 0 );
    CapturedLog log( 100 );
    config.LoadIsolatedSubnets( path, stop );
    config.LoadSeparatedSubnets( path, stop );
    EXPECT_TRUE( config.IsIsolatedAddress( At( 10, 1, 2, 3 ) ) );
    EXPECT_EQ( config.GetSeparatedSubnetId( At( 10, 1, 2, 3 ) ), 1u );
    EXPECT_TRUE( config.HasSeparatedSubnets() );
    EXPECT_TRUE( log.Contains( "Failed to load subnets file " + path ) );
    EXPECT_TRUE( log.Contains( "Keeping the previous isolated subnets" ) );

    // The file coming back, even emptied, is loaded.
    Write( "", 3000 );
    config.LoadIsolatedSubnets( path, stop );
    EXPECT_FALSE( config.IsIsolatedAddress( At( 10, 1, 2, 3 ) ) );
}

TEST_F( SubnetFilesTest, SeparatedSubnetsAreNumberedInFileOrder ) {
    config.LoadSeparatedSubnets( path, stop );
    EXPECT_FALSE( config.HasSeparatedSubnets() );
    EXPECT_EQ( config.GetSeparatedSubnetId( At( 10, 1, 2, 3 ) ), 0u );

    Write( "# separated\n10.0.0.0/8\nbogus\n10.1.0.0/16\n", 1000 );
    config.LoadSeparatedSubnets( path, stop );
    EXPECT_TRUE( config.HasSeparatedSubnets() );
    EXPECT_EQ( config.GetSeparatedSubnetId( At( 10, 1, 2, 3 ) ), 2u );
    EXPECT_EQ( config.GetSeparatedSubnetId( At( 10, 2, 0, 1 ) ), 1u );
    EXPECT_EQ( config.GetSeparatedSubnetId( At( 11, 0, 0, 1 ) ), 0u );
}

}  // namespace
