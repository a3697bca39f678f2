// SubnetThrottlesTest.cpp - the throttle file, address-to-throttle mapping with its bounded cache,
// connection and byte counts, pacing on the simulated clock, and diagnostics.

#include "Network/SubnetThrottles.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr unsigned UNLIMITED = 4294967295u;

// A private folder removed with its files afterwards.
struct ThrottleFolder {
    std::string path;

    ThrottleFolder() {
        std::string pattern =
            ( std::filesystem::temp_directory_path() / "SubnetThrottles-XXXXXX" ).string();
        path = ::mkdtemp( pattern.data() );
    }

    ~ThrottleFolder() { std::filesystem::remove_all( path ); }
};

// Stopped once it has been asked a given number of times.
class StopAfterQuestions : public StopInterface {
public:
    explicit StopAfterQuestions( unsigned answersBeforeStop ) : m_left( answersBeforeStop ) {}

    bool IsStopped() const override {
        if ( m_left == 0 ) {
            return true;
        }
        --m_left;
        return false;
    }

private:
    mutable unsigned m_left;
};

std::vector<SubnetThrottles::Throttle> Read( std::string const& text ) {
    std::istringstream input( text );
    ManualStopInterface stop;
    return SubnetThrottles::ReadThrottles( input, "Throttles.txt", stop );
}

SocketAddress IP4( unsigned char a, unsigned char b, unsigned char c, unsigned char d ) {
    return Posix::MakeIP4SocketAddress( a, b, c, d, 52311 );
}

// ::ffff:a.b.c.d, as a dual-stack listener sees an IPv4 peer.
SocketAddress Mapped( unsigned char a, unsigned char b, unsigned char c, unsigned char d ) {
    return Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0xFFFF, ( a << 8 ) | b, ( c << 8 ) | d,
                                        52311 );
}

struct SubnetThrottlesTest : ::testing::Test {
    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 1000 ), MonotonicTime( 1000 ) };
    ThrottleFolder folder;
    std::string path = folder.path + "/ThrottleSubnets.txt";
    ManualStopInterface stop;

    void Load( SubnetThrottles& throttles, std::string const& text ) {
        std::ofstream( path, std::ios::binary | std::ios::trunc ) << text;
        throttles.LoadThrottleSubnets( path, stop );
    }

    double Slept( SubnetThrottles& throttles, unsigned index ) {
        MonotonicTime const before = clock.NowMonotonic();
        throttles.SleepForBytesSent( index );
        return ( clock.NowMonotonic() - before ).Seconds();
    }
};

std::string const TWO_BLOCKS =
    "BeginThrottle\n"
    "BytesPerSecond 512K\n"
    "Buffer 2M\n"
    "10.20.0.0/16   # branch offices\n"
    "10.21.0.0/16\n"
    "EndThrottle\n"
    "BeginThrottle\n"
    "BytesPerSecond 10M\n"
    "ConnectionLimit 50\n"
    "192.168.0.0/24\n"
    "EndThrottle\n";

}  // namespace

TEST( SubnetThrottlesFileTest, ValuesTakeUnitsClampAndIgnoreNonPositiveTexts ) {
    struct Case {
        char const* lines;
        unsigned bytesPerSecond, connectionLimit, timeLimit, buffer;
    } const cases[] = {
        { "BytesPerSecond 2K", 2048, 0, 0, 0 },
        { "BytesPerSecond=1.5k", 1536, 0, 0, 0 },
        { "BytesPerSecond 1M 512K", 1572864, 0, 0, 0 },
        { "BytesPerSecond 5000000000", UNLIMITED, 0, 0, 0 },
        { "BytesPerSecond 7\nBytesPerSecond 0", 7, 0, 0, 0 },
        { "BytesPerSecond 7\nBytesPerSecond lots", 7, 0, 0, 0 },
        { "BytesPerSecond 7\nBytesPerSecond", 7, 0, 0, 0 },
        // Cut to its whole part, 0 meaning the default.
        { "BytesPerSecond 7\nBytesPerSecond 0.5", 0, 0, 0, 0 },
        // A data size, so the M is MiB here and minutes below.
        { "ConnectionLimit: 1k", 0, 1024, 0, 0 },
        { "TimeLimit 1h30m", 0, 0, 5400, 0 },
        { "TimeLimit 2d", 0, 0, 172800, 0 },
        { "Buffer 1m", 0, 0, 0, 60 },
        { "Buffer 1mo", 0, 0, 0, 2592000 },
        { "Buffer 2M", 0, 0, 0, 120 },
        { "Buffer 999y", 0, 0, 0, UNLIMITED },
        { "BYTESPERSECOND 3\nconnectionlimit 4\ntimelimit 5\nbUFFER 6", 3, 4, 5, 6 },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.lines );
        std::vector<SubnetThrottles::Throttle> const table =
            Read( std::string( "BeginThrottle\n" ) + c.lines + "\n10.0.0.0/8\nEndThrottle\n" );
        ASSERT_EQ( table.size(), 2u );
        EXPECT_EQ( table[1].bytesPerSecond, c.bytesPerSecond );
        EXPECT_EQ( table[1].connectionLimit, c.connectionLimit );
        EXPECT_EQ( table[1].connectionTimeLimit, c.timeLimit );
        EXPECT_EQ( table[1].bufferedTimeLimit, c.buffer );
    }
}

TEST( SubnetThrottlesFileTest, BlocksFormThrottlesInFileOrder ) {
    struct Case {
        char const* name;
        std::string text;
        // Per throttle after throttle 0: subnet count and bytes per second.
        std::vector<std::pair<std::size_t, unsigned>> throttles;
    } const cases[] = {
        { "example", TWO_BLOCKS, { { 2, 524288 }, { 1, 10485760 } } },
        { "no keywords", "10.0.0.0/8\n11.0.0.0/8\n", { { 2, 0 } } },
        { "subnets after the last end",
          "BeginThrottle\n10.0.0.0/8\nEndThrottle\n11.0.0.0/8",
          { { 1, 0 }, { 1, 0 } } },
        { "second end adds an empty throttle",
          "10.0.0.0/8\nEndThrottle\nEndThrottle\n",
          { { 1, 0 }, { 0, 0 } } },
        { "limits carry into a block without begin",
          "BytesPerSecond 5K\n10.0.0.0/8\nEndThrottle\n11.0.0.0/8\nEndThrottle\n",
          { { 1, 5120 }, { 1, 5120 } } },
        { "begin resets the limits",
          "BytesPerSecond 5K\n10.0.0.0/8\nEndThrottle\nBeginThrottle\n11.0.0.0/8\n",
          { { 1, 5120 }, { 1, 0 } } },
        { "zero address or mask skipped", "0.0.0.0/0\n10.0.0.0/0\n0.0.0.0/8\n", {} },
        { "comments, CR LF and blank lines",
          "; heading\r\n\r\n   \r\nBytesPerSecond 1K ; one\r\n10.0.0.0/8 # a\r\n",
          { { 1, 1024 } } },
        { "empty", "", {} },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        std::vector<SubnetThrottles::Throttle> const table = Read( c.text );
        ASSERT_EQ( table.size(), c.throttles.size() + 1 );
        EXPECT_TRUE( table[0].subnets.empty() );
        EXPECT_EQ( table[0].bytesPerSecond, 0u );
        for ( std::size_t i = 0; i < c.throttles.size(); ++i ) {
            EXPECT_EQ( table[i + 1].subnets.size(), c.throttles[i].first ) << "throttle " << i + 1;
            EXPECT_EQ( table[i + 1].bytesPerSecond, c.throttles[i].second ) << "throttle " << i + 1;
        }
    }
    // The example's other limits.
    std::vector<SubnetThrottles::Throttle> const table = Read( TWO_BLOCKS );
    EXPECT_EQ( table[1].bufferedTimeLimit, 120u );
    EXPECT_EQ( table[2].connectionLimit, 50u );
    EXPECT_EQ( table[2].bufferedTimeLimit, 0u );
}

TEST( SubnetThrottlesFileTest, BadLinesAreLoggedWithTheirNumbersAndTheRestLoads ) {
    CapturedLog log( 30 );  // the failures at 20, not the 80s
    std::vector<SubnetThrottles::Throttle> const table = Read(
        "BeginThrottle\n"
        " 10.0.0.0/8\n"  // indented: not a keyword, not a subnet
        "banana\n"
        "10.0.0.0/x\n"
        "192.168.0.0/24\n"
        "BytesPerSecond 1K\n"
        "EndThrottle\n" );
    ASSERT_EQ( table.size(), 2u );
    ASSERT_EQ( table[1].subnets.size(), 1u );
    EXPECT_EQ( table[1].subnets[0].first, Posix::MakeIP4SocketAddress( 192, 168, 0, 0, 0 ) );
    EXPECT_EQ( table[1].bytesPerSecond, 1024u );
    std::vector<CapturedStatement> const statements = log.Statements();
    ASSERT_EQ( statements.size(), 3u );
    for ( unsigned i = 0; i < 3; ++i ) {
        EXPECT_EQ( statements[i].level, 20u );
        EXPECT_EQ(
            statements[i].text.rfind( "Failed to load part of subnet list Throttles.txt. ", 0 ),
            0u )
            << statements[i].text;
        std::string const suffix = " on line " + std::to_string( i + 2 );
        EXPECT_TRUE( statements[i].text.ends_with( suffix ) ) << statements[i].text;
    }
}

TEST_F( SubnetThrottlesTest, LoadingInstallsATableEvenWithoutAFileOrAfterAStop ) {
    SubnetThrottles throttles( clock, threadModel, 1000, 10, 20, 30, 20 );
    EXPECT_EQ( throttles.GetThrottleCount(), 0u );
    {
        CapturedLog log;
        throttles.LoadThrottleSubnets( folder.path + "/missing.txt", stop );
        EXPECT_EQ( throttles.GetThrottleCount(), 1u );
        for ( CapturedStatement const& statement : log.Statements() ) {
            ADD_FAILURE() << "logged: " << statement.text;
        }
    }
    Load( throttles, TWO_BLOCKS );
    EXPECT_EQ( throttles.GetThrottleCount(), 3u );

    // Stopped after the fourth line: the subnet read so far still forms a throttle.
    StopAfterQuestions stopAfterFour( 4 );
    throttles.LoadThrottleSubnets( path, stopAfterFour );
    EXPECT_EQ( throttles.GetThrottleCount(), 2u );
    EXPECT_EQ( throttles.GetBytesPerSecondLimit( 1 ), 524288u );
    EXPECT_EQ( throttles.GetBufferedTimeLimitInSeconds( 1 ), 120u );
}

TEST_F( SubnetThrottlesTest, AddressesMapToTheFirstMatchingSubnetWhateverTheirForm ) {
    SubnetThrottles throttles( clock, threadModel, 1000, 10, 20, 30, 20 );
    Load( throttles,
          "BeginThrottle\n10.1.2.3/8\nEndThrottle\n"  // host bits set: matches nothing
          "BeginThrottle\n10.0.0.0/8\n172.16.0.0/12\nEndThrottle\n"
          "BeginThrottle\n10.1.0.0/16\n192.168.1.7\nEndThrottle\n" );

    struct Case {
        char const* name;
        SocketAddress address;
        unsigned index;
    } const cases[] = {
        { "in the first of overlapping throttles", IP4( 10, 1, 2, 3 ), 2 },
        { "second subnet", IP4( 172, 31, 255, 1 ), 2 },
        { "single host", IP4( 192, 168, 1, 7 ), 3 },
        { "next host", IP4( 192, 168, 1, 8 ), 0 },
        { "outside", IP4( 11, 0, 0, 1 ), 0 },
        { "mapped IPv6", Mapped( 10, 9, 9, 9 ), 2 },
        { "mapped single host", Mapped( 192, 168, 1, 7 ), 3 },
        { "mapped outside", Mapped( 11, 0, 0, 1 ), 0 },
        { "plain IPv6", Posix::MakeIP6SocketAddress( 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1, 80 ), 0 },
        // ::10.1.2.3 is not the mapped form.
        { "IPv4-compatible IPv6",
          Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0x0a01, 0x0203, 80 ), 0 },
        { "uninitialised", SocketAddress(), 0 },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        EXPECT_EQ( throttles.GetThrottleIndex( c.address ), c.index );
        // Again, now from the cache.
        EXPECT_EQ( throttles.GetThrottleIndex( c.address ), c.index );
    }
}

TEST_F( SubnetThrottlesTest, TheCacheAnswersRepeatsIsBoundedAndEmptiedByALoad ) {
    SubnetThrottles throttles( clock, threadModel, 1000, 10, 20, 30, 20, 2 );
    // With throttle 0 alone nothing is searched or cached.
    throttles.LoadThrottleSubnets( folder.path + "/missing.txt", stop );
    EXPECT_EQ( throttles.GetThrottleIndex( IP4( 10, 0, 0, 1 ) ), 0u );
    EXPECT_EQ( throttles.GetAddressCacheSize(), 0u );

    Load( throttles, "10.0.0.0/8\n" );
    {
        CapturedLog log;
        EXPECT_EQ( throttles.GetThrottleIndex( Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 1 ) ),
                   1u );
        EXPECT_TRUE( log.Contains( "Add to throttle subnet map: ::ffff:10.0.0.1 mapped to 1" ) );
        log.Clear();
        // Another port, and the mapped form: the same cached entry.
        EXPECT_EQ( throttles.GetThrottleIndex( Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 2 ) ),
                   1u );
        EXPECT_EQ( throttles.GetThrottleIndex( Mapped( 10, 0, 0, 1 ) ), 1u );
        EXPECT_FALSE( log.Contains( "not found in map" ) ) << log.AllText();
        EXPECT_EQ(
            log.AllText().find( "Throttle subnet found in map: ::ffff:10.0.0.1 mapped to 1" ), 0u );
    }
    EXPECT_EQ( throttles.GetAddressCacheSize(), 1u );

    // Plain IPv6 peers take no room.
    throttles.GetThrottleIndex(
        Posix::MakeIP6SocketAddress( 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1, 80 ) );
    EXPECT_EQ( throttles.GetAddressCacheSize(), 1u );

    // A full cache starts over and counts what it dropped.
    throttles.GetThrottleIndex( IP4( 10, 0, 0, 2 ) );
    EXPECT_EQ( throttles.GetAddressCacheSize(), 2u );
    EXPECT_EQ( throttles.GetThrottleIndex( IP4( 11, 0, 0, 3 ) ), 0u );
    EXPECT_EQ( throttles.GetAddressCacheSize(), 1u );
    EXPECT_EQ( throttles.GetAddressCacheDrops(), 2u );
    // An address already cached is answered without dropping anything.
    throttles.GetThrottleIndex( IP4( 10, 0, 0, 4 ) );
    throttles.GetThrottleIndex( IP4( 10, 0, 0, 4 ) );
    EXPECT_EQ( throttles.GetAddressCacheDrops(), 2u );

    ServerDiagnosticData data;
    throttles.GetDiagnostics( data, false );
    EXPECT_EQ( data.GetValues().at( "Throttle Address Cache Entries" ).first, "2" );
    EXPECT_EQ( data.GetValues().at( "Throttle Address Cache Dropped Entries" ).first, "2" );

    // A load empties the cache: the address now belongs to the new table's throttle 2.
    Load( throttles, "11.0.0.0/8\nEndThrottle\n10.0.0.0/8\n" );
    EXPECT_EQ( throttles.GetAddressCacheSize(), 0u );
    EXPECT_EQ( throttles.GetThrottleIndex( IP4( 10, 0, 0, 4 ) ), 2u );
}

TEST_F( SubnetThrottlesTest, ConnectionCountsStayWithTheirThrottleAndNeverGoNegative ) {
    SubnetThrottles throttles( clock, threadModel, 1000, 10, 20, 30, 20 );
    // Before a load every index is beyond the table: only the total counts.
    throttles.IncrementConnectionCount( 0 );
    EXPECT_EQ( throttles.GetConnectionCount( 0 ), 1u );
    throttles.DecrementConnectionCount( 0, 5 );
    EXPECT_EQ( throttles.GetConnectionCount( 0 ), 0u );

    Load( throttles, "10.0.0.0/8\nEndThrottle\n11.0.0.0/8\n" );
    throttles.IncrementConnectionCount( 1 );
    throttles.IncrementConnectionCount( 1 );
    throttles.IncrementConnectionCount( 2 );
    // Beyond the table of three: throttle 0.
    throttles.IncrementConnectionCount( 7 );
    EXPECT_EQ( throttles.GetConnectionCount( 0 ), 1u );
    EXPECT_EQ( throttles.GetConnectionCount( 1 ), 2u );
    EXPECT_EQ( throttles.GetConnectionCount( 2 ), 1u );
    EXPECT_EQ( throttles.GetConnectionCount( 7 ), 4u );  // the total

    // Taken off where it was counted.
    throttles.DecrementConnectionCount( 7, 1 );
    EXPECT_EQ( throttles.GetConnectionCount( 0 ), 0u );
    throttles.DecrementConnectionCount( 1, 5 );
    EXPECT_EQ( throttles.GetConnectionCount( 1 ), 0u );
    EXPECT_EQ( throttles.GetConnectionCount( 7 ), 0u );
    throttles.IncrementConnectionCount( 2 );
    EXPECT_EQ( throttles.GetConnectionCount( 2 ), 2u );
    EXPECT_EQ( throttles.GetConnectionCount( 7 ), 1u );

    // A reload starts every throttle afresh.
    throttles.IncrementBytesSent( 1, 100 );
    throttles.SetStartTimeInSeconds( 1, 1234 );
    Load( throttles, "10.0.0.0/8\nEndThrottle\n11.0.0.0/8\n" );
    EXPECT_EQ( throttles.GetConnectionCount( 2 ), 0u );
    EXPECT_EQ( throttles.GetBytesSent( 1 ), 0u );
    EXPECT_EQ( throttles.GetStartTimeInSeconds( 1 ), 0u );
}

TEST_F( SubnetThrottlesTest, LimitsFallBackToTheDefaultsWhichSettingsReplace ) {
    SubnetThrottles throttles( clock, threadModel, 1000, 10, 20, 30, 20 );
    Load( throttles, "BytesPerSecond 2K\nTimeLimit 1m\n10.0.0.0/8\n" );

    struct Case {
        unsigned index, bytesPerSecond, connectionLimit, timeLimit, buffer;
    } const before[] = {
        { 0, 1000, 10, 20, 30 },
        { 1, 2048, 10, 60, 30 },
        { 9, 1000, 10, 20, 30 },
    };

    for ( Case const& c : before ) {
        SCOPED_TRACE( c.index );
        EXPECT_EQ( throttles.GetBytesPerSecondLimit( c.index ), c.bytesPerSecond );
        EXPECT_EQ( throttles.GetConnectionLimit( c.index ), c.connectionLimit );
        EXPECT_EQ( throttles.GetTimeLimitInSeconds( c.index ), c.timeLimit );
        EXPECT_EQ( throttles.GetBufferedTimeLimitInSeconds( c.index ), c.buffer );
    }
    throttles.SetSettings( 5000, 50, 200, 300, 20 );
    EXPECT_EQ( throttles.GetBytesPerSecondLimit( 0 ), 5000u );
    EXPECT_EQ( throttles.GetBytesPerSecondLimit( 1 ), 2048u );
    EXPECT_EQ( throttles.GetConnectionLimit( 9 ), 50u );
    EXPECT_EQ( throttles.GetTimeLimitInSeconds( 1 ), 60u );
    EXPECT_EQ( throttles.GetBufferedTimeLimitInSeconds( 1 ), 300u );
}

TEST_F( SubnetThrottlesTest, PacingSleepsForTheExcessOverTheThrottleOrTheTotalRate ) {
    struct Case {
        char const* name;
        unsigned totalBytesPerSecond;
        unsigned throttleBytesPerSecond;
        unsigned thresholdMilliseconds;
        unsigned bytes;
        double secondsAfterStart;
        double sleep;
    } const cases[] = {
        { "3000 bytes after 1 s at 1000/s", 100000000, 1000, 20, 3000, 1, 2 },
        { "threshold of 3 s never reached", 100000000, 1000, 3000, 3000, 1, 0 },
        { "threshold of 1 s", 100000000, 1000, 1500, 3000, 1, 2 },
        { "threshold of 1 s not exceeded", 100000000, 1000, 1500, 2000, 1, 0 },
        { "within the allowance", 100000000, 1000, 20, 1500, 2, 0 },
        { "at most 3 s", 100000000, 1000, 20, 100000, 1, 3 },
        // Limits below 1000 bytes a second count as 1000.
        { "tiny limit", 100000000, 10, 20, 3000, 1, 2 },
        { "half a second in", 100000000, 1000, 20, 1000, 0.5, 0.5 },
        // The throttle is within its own limit, but all throttles together are not.
        { "total rate", 1000, 1000000, 20, 3000, 1, 2 },
        { "nothing sent", 100000000, 1000, 20, 0, 1, 0 },
        { "at the start second", 100000000, 1000, 20, 3000, 0, 0 },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        SubnetThrottles throttles( clock, threadModel, c.totalBytesPerSecond, UNLIMITED, UNLIMITED,
                                   30, c.thresholdMilliseconds );
        Load( throttles,
              "BytesPerSecond " + std::to_string( c.throttleBytesPerSecond ) + "\n10.0.0.0/8\n" );
        unsigned const second = clock.NowMonotonic().ToSeconds();
        // The throttle thread's per-second restart of the throttle and of the totals.
        throttles.SetStartTimeInSeconds( 1, second );
        throttles.SetStartTimeInSeconds( 99, second );
        throttles.IncrementBytesSent( 1, c.bytes );
        clock.SleepFor( TimeDifference( c.secondsAfterStart ) );
        EXPECT_DOUBLE_EQ( Slept( throttles, 1 ), c.sleep );
        // Time moves on to the next whole second before the next case.
        clock.SleepFor( TimeDifference( 4 - c.secondsAfterStart - c.sleep ) );
    }
}

TEST_F( SubnetThrottlesTest, AZeroByteSendNeitherCountsNorSleeps ) {
    SubnetThrottles throttles( clock, threadModel, 100000000, UNLIMITED, UNLIMITED, 30, 20 );
    Load( throttles, "BytesPerSecond 1000\n10.0.0.0/8\n" );
    throttles.SetStartTimeInSeconds( 1, clock.NowMonotonic().ToSeconds() );
    clock.SleepFor( TimeDifference( 0.25 ) );
    for ( int i = 0; i < 1000; ++i ) {
        throttles.IncrementBytesSent( 1, 0 );
        ASSERT_EQ( Slept( throttles, 1 ), 0 );
    }
    EXPECT_EQ( throttles.GetBytesSent( 1 ), 0u );
    EXPECT_EQ( throttles.GetBytesSentSinceLastDiagnostics( 99 ), 0u );
}

TEST_F( SubnetThrottlesTest, DiagnosticsReportLimitsAndCountsSinceTheLastReport ) {
    SubnetThrottles throttles( clock, threadModel, 1000, 10, 20, 30, 20 );
    Load( throttles, TWO_BLOCKS );
    throttles.IncrementBytesSent( 1, 100 );
    throttles.IncrementBytesSent( 2, 5 );
    throttles.IncrementBytesSent( 7, 1 );
    throttles.IncrementConnectionCount( 2 );

    ServerDiagnosticData data;
    throttles.GetDiagnostics( data, true );
    ServerDiagnosticData::Values const& values = data.GetValues();
    std::pair<char const*, char const*> const expected[] = {
        { "Total Connection Limit", "10" },
        { "Total Connection Count", "1" },
        { "Connection Time Limit", "20" },
        { "Buffered Time Limit", "30" },
        { "Total Bytes Per Second Limit", "1000" },
        { "Total Bytes Sent Since Last Time", "106" },
        { "Throttle 0 Download Connection Limit", "10" },
        { "Throttle 0 Bytes Sent Since Last Time", "0" },
        { "Throttle 1 Buffered Time Limit", "120" },
        { "Throttle 1 Bytes Per Second Limit", "524288" },
        { "Throttle 1 Bytes Sent Since Last Time", "100" },
        { "Throttle 2 Download Connection Limit", "50" },
        { "Throttle 2 Download Connection Count", "1" },
        { "Throttle 2 Connection Time Limit", "20" },
        { "Throttle 2 Bytes Sent Since Last Time", "5" },
    };
    for ( auto const& [key, value] : expected ) {
        ASSERT_EQ( values.count( key ), 1u ) << key;
        EXPECT_EQ( values.at( key ).first, value ) << key;
    }

    // Without connection figures; the counts since the last report start again.
    ServerDiagnosticData again;
    throttles.GetDiagnostics( again, false );
    EXPECT_EQ( again.GetValues().count( "Total Connection Count" ), 0u );
    EXPECT_EQ( again.GetValues().count( "Throttle 2 Download Connection Count" ), 0u );
    EXPECT_EQ( again.GetValues().at( "Total Bytes Sent Since Last Time" ).first, "0" );
    EXPECT_EQ( again.GetValues().at( "Throttle 1 Bytes Sent Since Last Time" ).first, "0" );
    EXPECT_EQ( throttles.GetBytesSent( 1 ), 100u );
}

TEST_F( SubnetThrottlesTest, LookupsDuringReloadsLeaveNoStaleCacheEntries ) {
    SubnetThrottles throttles( clock, threadModel, 1000, 10, 20, 30, 20 );
    std::string const first = "10.0.0.0/8\n";
    std::string const second = "11.0.0.0/8\nEndThrottle\n10.0.0.0/8\n";
    Load( throttles, first );
    std::atomic<bool> done{ false };
    std::vector<std::thread> senders;
    for ( unsigned t = 0; t < 3; ++t ) {
        senders.emplace_back( [&throttles, &done, t] {
            for ( unsigned n = 0; !done.load(); ++n ) {
                unsigned const index =
                    throttles.GetThrottleIndex( IP4( 10, 0, ( n >> 8 ) & 0xFF, n & 0xFF ) );
                throttles.IncrementBytesSent( index, t );
                throttles.IncrementConnectionCount( index );
                throttles.DecrementConnectionCount( index, 1 );
            }
        } );
    }
    for ( int i = 0; i < 40; ++i ) {
        Load( throttles, i % 2 == 0 ? second : first );
    }
    done = true;
    for ( std::thread& sender : senders ) {
        sender.join();
    }
    // The last table is the first file's: every cached 10.x address must say 1.
    for ( unsigned n = 0; n < 512; ++n ) {
        ASSERT_EQ( throttles.GetThrottleIndex( IP4( 10, 0, ( n >> 8 ) & 0xFF, n & 0xFF ) ), 1u )
            << n;
    }
}
