// LogTimeStampTest.cpp - the line prefix: its fixed positions, truncation and date reuse.

#include "Logging/LogTimeStamp.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

namespace {

// 2017-05-25T12:34:56.789Z
constexpr std::uint64_t MAY_25_2017 = 1495715696789ull;

std::string Prefix( std::uint64_t millis,
                    unsigned level,
                    unsigned threadId,
                    std::string const& name ) {
    LogTimeStampFormatter formatter;
    formatter.Format( millis, level, threadId, name );
    return formatter.PrefixText();
}

TEST( LogTimeStampTest, FixedWidthFieldsThenTheName ) {
    struct {
        std::uint64_t millis;
        unsigned level;
        unsigned threadId;
        char const* name;
        char const* prefix;
    } const cases[] = {
        { MAY_25_2017, 40, 12345, "LogSerializingThread",
          "2017-05-25T12:34:56.789Z[40:012345:LogSerializingThread] " },
        { MAY_25_2017, 0, 7, "", "2017-05-25T12:34:56.789Z[00:000007:] " },
        // Level modulo 100, thread id modulo 1000000.
        { MAY_25_2017, 1000, 1234567, "", "2017-05-25T12:34:56.789Z[00:234567:] " },
        { MAY_25_2017, 95, 0, "x", "2017-05-25T12:34:56.789Z[95:000000:x] " },
        { 0, 0, 0, "", "1970-01-01T00:00:00.000Z[00:000000:] " },
        { 5, 99, 999999, "", "1970-01-01T00:00:00.005Z[99:999999:] " },
        // The last millisecond of a leap year.
        { 1483228799999ull, 10, 1, "", "2016-12-31T23:59:59.999Z[10:000001:] " },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.prefix );
        EXPECT_EQ( c.prefix, Prefix( c.millis, c.level, c.threadId, c.name ) );
    }
}

TEST( LogTimeStampTest, LongThreadNamesAreCut ) {
    std::string const name( 300, 'n' );
    std::string const prefix = Prefix( MAY_25_2017, 1, 2, name );
    EXPECT_EQ( 255u, prefix.size() );
    EXPECT_EQ( "2017-05-25T12:34:56.789Z[01:000002:" + std::string( 218, 'n' ) + "] ", prefix );
    EXPECT_EQ( 254u, Prefix( MAY_25_2017, 1, 2, std::string( 217, 'n' ) ).size() );
    EXPECT_EQ( 255u, Prefix( MAY_25_2017, 1, 2, std::string( 218, 'n' ) ).size() );
}

TEST( LogTimeStampTest, DateIsReusedWithinTheSecondOnly ) {
    LogTimeStampFormatter formatter;
    formatter.Format( MAY_25_2017, 1, 1, "" );
    formatter.Format( MAY_25_2017 + 210, 1, 1, "" );
    EXPECT_EQ( "2017-05-25T12:34:56.999Z[01:000001:] ", formatter.PrefixText() );
    formatter.Format( MAY_25_2017 + 211, 1, 1, "" );
    EXPECT_EQ( "2017-05-25T12:34:57.000Z[01:000001:] ", formatter.PrefixText() );
    // An earlier second than the previous one is prepared anew.
    formatter.Format( MAY_25_2017 - 86400000, 1, 1, "" );
    EXPECT_EQ( "2017-05-24T12:34:56.789Z[01:000001:] ", formatter.PrefixText() );
    EXPECT_EQ( formatter.PrefixText(),
               std::string( reinterpret_cast<char const*>( formatter.Prefix().begin() ),
                            formatter.Prefix().size() ) );
}

TEST( LogTimeStampTest, LogTimeStampIsNow ) {
    std::string const prefix = LogTimeStamp( 40, 12 );
    EXPECT_TRUE( boost::regex_match(
        prefix, boost::regex( R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\[40:000012:\] )" ) ) )
        << prefix;
}

}  // namespace
