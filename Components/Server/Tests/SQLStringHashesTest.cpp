// SQLStringHashesTest.cpp - the answer string store in memory: the string message handler with
// its log lines, caps and trust in forwarded texts, the name tables, lookups and diagnostics, and
// the cap settings handed to each sensor's cache.

#include "Server/Strings/SQLStringHashes.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Network/Linux/SocketCalls.h"
#include "Network/StreamMessageEndpoint.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Strings/HashNotFound.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr unsigned What = 1000;

// A text as an agent sends it: forwardable, under its own hash.
StringHashMessage FromAgent( std::string const& text, unsigned what = What ) {
    unsigned const hash = HashedString::Hash( text );
    return StringHashMessage( hash, text, hash, what, 0, true, false );
}

// A text as a peer server forwards it: not forwardable again.
StringHashMessage Forwarded( unsigned hash, std::string const& text, unsigned parent = 0 ) {
    return StringHashMessage( hash, text, parent, What, 0, false, true );
}

SensorNameData Sensor( std::string const& name, unsigned maxStrings = 0 ) {
    return SensorNameData( HashedString::Hash( name ), name, QueryMessage::FilterOperation::String,
                           false, "", "", maxStrings );
}

std::string Value( ServerDiagnosticData const& data, std::string const& key ) {
    auto const found = data.GetValues().find( key );
    return found == data.GetValues().end() ? "(none)" : found->second.first;
}

}  // namespace

class SQLStringHashesTest : public testing::Test {
protected:
    SQLStringHashesTest()
        : m_store( m_threads, m_clock ),
          m_agent( Posix::MakeIP4SocketAddress( 127, 0, 0, 3, 40000 ) ),
          m_peer( Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 40001 ) ) {
        AddSensors( { What } );
    }

    // Caches for the what hashes, as the refresh makes them.
    void AddSensors( std::vector<unsigned> const& whats ) {
        SQLStringHashes::LoadedStrings loaded;
        for ( unsigned const what : whats ) {
            SensorNameData sensor = Sensor( "sensor " + std::to_string( what ) );
            sensor.hash = what;
            loaded.sensors.push_back( sensor );
        }
        m_store.UpdateStrings( loaded );
    }

    // The handler, then the flush that makes what it queued readable.
    void Send( StringHashMessage const& message ) {
        m_store.StringHashHandler( message, m_agent, nullptr );
        Flush( m_store, message.whatHash );
    }

    static void Flush( SQLStringHashes& store, unsigned what ) {
        if ( PerSensorStringCache* cache = store.FindStringCache( what ) ) {
            cache->DoFlushAndSwap();
        }
    }

    bool Has( unsigned how ) { return m_store.FindStringCache( What )->HasHash( how ); }

    Posix::ThreadModel m_threads;
    SimulatedClock m_clock;
    SQLStringHashes m_store;
    EmptyMessageEndpoint m_agent;
    EmptyMessageEndpoint m_peer;
};

TEST_F( SQLStringHashesTest, WhiteListedUrlsAreTakenOnceAndBoundedWithACountOfDrops ) {
    StringHashMessage url =
        FromAgent( "https://a.test/", QueryMessage::ReservedSensorHash_URLWhiteListRequest );
    Send( url );
    EXPECT_FALSE( m_store.WhatHashExists( QueryMessage::ReservedSensorHash_URLWhiteListRequest ) );
    EXPECT_EQ( m_store.GetWhiteListUrls(), std::set<std::string>{ "https://a.test/" } );
    EXPECT_TRUE( m_store.GetWhiteListUrls().empty() );

    for ( std::size_t i = 0; i <= SQLStringHashes::MaxWhiteListUrls; ++i ) {
        url.text = "https://" + std::to_string( i ) + ".test/";
        Send( url );
    }
    EXPECT_EQ( m_store.GetWhiteListUrls().size(), SQLStringHashes::MaxWhiteListUrls );
    ServerDiagnosticData data( "Strings", 0 );
    m_store.GetDiagnostics( data );
    EXPECT_EQ( Value( data, "White List URLs Dropped" ), "1" );
}

TEST_F( SQLStringHashesTest, TheClusterQueueAndEachCachesMissingHashesAreBounded ) {
    StringHashMessage message = FromAgent( "x" );
    for ( std::uint32_t i = 0; i <= SQLStringHashes::MaxClusterQueue; ++i ) {
        m_store.AddToClusterBatch( message );
    }
    EXPECT_EQ( m_store.ClusterQueueCountForTesting(), SQLStringHashes::MaxClusterQueue );
    ServerDiagnosticData data( "Strings", 0 );
    m_store.GetDiagnostics( data );
    EXPECT_EQ( Value( data, "Cluster String Messages Dropped" ), "1" );

    PerSensorStringCache& cache = *m_store.FindStringCache( What );
    for ( unsigned how = 0; how <= PerSensorStringCache::MaxMissingHashes; ++how ) {
        cache.NoticeMissingString( how );
    }
    std::vector<EventID> missing;
    m_store.GetMissingStringHashes( missing );
    EXPECT_EQ( missing.size(), PerSensorStringCache::MaxMissingHashes );
    EXPECT_EQ( cache.MissingHashesDroppedForTesting(), 1u );
}

TEST_F( SQLStringHashesTest, NeitherMessagesNorLookupsOfAnUnknownSensorMakeItsCache ) {
    CapturedLog log;
    StringHashMessage const message = FromAgent( "text", 555 );
    Send( message );
    EXPECT_TRUE( log.Contains( "String Message DROPPED! what hash does not exist, Hash=" +
                               std::to_string( message.stringHash ) + ", WhatHash= 555" ) );
    EventID const event{ 555, message.stringHash };
    std::string text;
    EXPECT_THROW( m_store.GetStringByWhatHow( event, 0 ), HashNotFound );
    EXPECT_THROW( m_store.GetErrorFlagByWhatHow( event, 0 ), HashNotFound );
    EXPECT_FALSE( m_store.GetStringByWhatHowNoExcept( event, 0, text ) );
    EXPECT_EQ( m_store.GetEscapedStringByWhatHow( event, 0 ), "[results currently unavailable]" );
    EXPECT_EQ( m_store.GetEscapedDelimitedString( 555, 1, 0, ",", 0, false ),
               "[results currently unavailable]" );
    std::function<double( std::string const&, bool )> convert = []( std::string const&, bool ) {
        return 1.0;
    };
    EXPECT_EQ( m_store.GetDoubleFromString( 555, 1, 0, convert, false ), 0.0 );
    EXPECT_FALSE( m_store.GetCollisionFlagByWhatHow( event ) );
    EXPECT_EQ( m_store.GetStringCountByHash( 555 ), 0u );
    EXPECT_FALSE( m_store.HasBeenUsedInLastMinutes( 555, 10 ) );
    EXPECT_FALSE( m_store.WhatHashExists( 555 ) );
}

TEST_F( SQLStringHashesTest,
        ANewTextIsStoredAndForwardedAndAKnownOneIsIgnoredUnlessKnownOnesAreSent ) {
    CapturedLog log;
    StringHashMessage const message = FromAgent( "Ubuntu 22.04" );
    std::string const hash = std::to_string( message.stringHash );
    Send( message );
    EXPECT_EQ( m_store.GetStringByWhatHow( EventID{ What, message.stringHash }, 0 ),
               "Ubuntu 22.04" );
    EXPECT_FALSE( m_store.GetErrorFlagByWhatHow( EventID{ What, message.stringHash }, 0 ) );
    EXPECT_TRUE(
        log.Contains( "String Message, Hash=" + hash + ", WhatHash= 1000 Add to Cluster Batch." ) );
    EXPECT_TRUE( log.Contains( "String Message, Hash=" + hash + " Text=Ubuntu 22.04" ) );
    EXPECT_EQ( m_store.ClusterQueueCountForTesting(), 1u );
    EXPECT_EQ( m_store.GetStringsTotal(), 1u );

    Send( message );
    EXPECT_TRUE( log.Contains( "String Message, Hash=" + hash +
                               ", WhatHash= 1000 HASH FOUND, ignore msg." ) );
    EXPECT_EQ( m_store.ClusterQueueCountForTesting(), 1u );

    m_store.SetSendKnownStringHashesForTesting( true );
    Send( message );
    EXPECT_EQ( m_store.ClusterQueueCountForTesting(), 2u );
    EXPECT_EQ( m_store.GetStringsTotal(), 1u );
    EXPECT_EQ( m_store.GetStringCountByHash( What ), 1u );

    // A text a peer forwarded is stored but not queued again.
    m_store.SetClusterPeerAddresses( { "127.0.0.2" } );
    m_store.StringHashHandler( Forwarded( HashedString::Hash( "Debian 12" ), "Debian 12" ), m_peer,
                               nullptr );
    Flush( m_store, What );
    EXPECT_TRUE( Has( HashedString::Hash( "Debian 12" ) ) );
    EXPECT_TRUE(
        log.Contains( "tryreport=false pluralset=true ttl=0 NOT ADDED to Cluster Batch." ) );
    EXPECT_EQ( m_store.ClusterQueueCountForTesting(), 2u );
}

TEST_F( SQLStringHashesTest, ForwardedFlagsAreTrustedOnlyFromACurrentClusterPeer ) {
    std::string const path = "[filepath]: line 3: failed";
    unsigned const pathHash = HashedString::Hash( path );

    struct {
        char const* what;
        StringHashMessage message;
        bool fromPeer;
        unsigned storedUnder;  // 0: nothing stored
        unsigned keys;         // the path's text also stands under the hash the peer carried
        char const* line;
    } const cases[] = {
        // The peer replaced a path: stored under the hash of its own text, not the one carried.
        { "peer path", Forwarded( 11, path ), true, pathHash, 2,
          "Filepath Error message from cluster, Hash=" },
        { "peer generic", Forwarded( 12, "Sensor Error", 99 ), true, 12, 1,
          "Generic Error message from cluster, Hash=12, WhatHash= 1000" },
        // The same flags from anyone else are refused whatever the text.
        { "agent path", Forwarded( 13, path ), false, 0, 0,
          "Cluster String Message DROPPED! sender is not a cluster peer, Hash=13, WhatHash= 1000" },
        { "agent generic", Forwarded( 14, "Sensor Error", 99 ), false, 0, 0,
          "Cluster String Message DROPPED! sender is not a cluster peer, Hash=14, WhatHash= 1000" },
        { "agent valid", Forwarded( HashedString::Hash( "fine" ), "fine" ), false, 0, 0,
          "Cluster String Message DROPPED! sender is not a cluster peer, Hash=" },
        // Any other text under a wrong hash fails from a peer too.
        { "peer other", Forwarded( 15, "plain" ), true, 0, 0,
          "New String Message, Hash=15, WhatHash= 1000 FAILED VERIFICATION, str=plain" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        SQLStringHashes store( m_threads, m_clock );
        SQLStringHashes::LoadedStrings loaded;
        SensorNameData sensor = Sensor( "s" );
        sensor.hash = What;
        loaded.sensors.push_back( sensor );
        store.UpdateStrings( loaded );
        store.SetClusterPeerAddresses( { "127.0.0.2" } );
        CapturedLog log;
        store.StringHashHandler( c.message, c.fromPeer ? m_peer : m_agent, nullptr );
        Flush( store, What );
        EXPECT_TRUE( log.Contains( c.line ) );
        PerSensorStringCache& cache = *store.FindStringCache( What );
        EXPECT_EQ( cache.GetLoadedStringCount(), c.keys );
        if ( c.storedUnder != 0 ) {
            EXPECT_TRUE( cache.HasHash( c.storedUnder ) );
            EXPECT_TRUE( cache.IsError( c.storedUnder, 0 ) );
        }
    }
    // Once the peer has left the cluster its address is an agent's like any other.
    m_store.SetClusterPeerAddresses( { "127.0.0.2" } );
    m_store.SetClusterPeerAddresses( {} );
    m_store.StringHashHandler( Forwarded( 12, "Sensor Error", 99 ), m_peer, nullptr );
    Flush( m_store, What );
    EXPECT_FALSE( Has( 12 ) );
}

TEST_F( SQLStringHashesTest, ErrorTextsAreClassifiedAsTheyAreStored ) {
    Send( FromAgent( "KRV-Error: disk" ) );
    EXPECT_TRUE( m_store.GetErrorFlagByWhatHow(
        EventID{ What, HashedString::Hash( "KRV-Error: disk" ) }, 0 ) );

    // Only texts recognised as errors are folded.
    std::string const text =
        "KRV-Error: /opt/Korvel/KorvelClient/VB/KorvelLinux_7.sh: x: not found";
    Send( FromAgent( text ) );
    // The hash the agent sent reads the folded text.
    EXPECT_EQ( m_store.GetStringByWhatHow( EventID{ What, HashedString::Hash( text ) }, 0 ),
               "KRV-Error: [filepath]: x: not found" );
    unsigned const folded = HashedString::Hash( "KRV-Error: [filepath]: x: not found" );
    EXPECT_TRUE( m_store.GetErrorFlagByWhatHow( EventID{ What, folded }, 0 ) );
    std::string const plain = "/opt/Korvel/KorvelClient/VB/KorvelLinux_7.sh: x: not found";
    Send( FromAgent( plain ) );
    EXPECT_FALSE(
        m_store.GetErrorFlagByWhatHow( EventID{ What, HashedString::Hash( plain ) }, 0 ) );

    m_store.SetErrorListsForTesting( { "Sensor" }, ErrorPatternList() );
    Send( FromAgent( "Sensor Error" ) );
    EventID const generic{ What, HashedString::Hash( "Sensor Error" ) };
    EXPECT_EQ( m_store.GetStringByWhatHow( generic, 0 ), "Sensor Error" );
    EXPECT_TRUE( m_store.GetErrorFlagByWhatHow( generic, 0 ) );
}

TEST_F( SQLStringHashesTest,
        CapsAdmitUpToOneMoreThanTheCapCountingEachAdmittedTextAndStillForward ) {
    CapturedLog log;
    m_store.SetCapsForTesting( 3, 0 );
    for ( int i = 0; i < 5; ++i ) {
        Send( FromAgent( "text " + std::to_string( i ) ) );
    }
    // Totals 0 to 3 admit (reaching the cap admits), total 4 drops: without a refresh in
    // between, the handler's own count holds the cap.
    EXPECT_EQ( m_store.GetStringCountByHash( What ), 4u );
    EXPECT_TRUE(
        log.Contains( "String Message DROPPED!  maxStringsTotal exceeded: total=4 max=3" ) );
    EXPECT_EQ( m_store.ClusterQueueCountForTesting(), 5u );

    // A cap of 0 never drops.
    m_store.SetCapsForTesting( 0, 0 );
    Send( FromAgent( "text 5" ) );
    EXPECT_EQ( m_store.GetStringCountByHash( What ), 5u );

    m_store.SetCapsForTesting( 0, 2 );
    m_store.SetTotalsForTesting( 0, 2 * 1048576 + 524288 );
    Send( FromAgent( "text 6" ) );
    EXPECT_TRUE(
        log.Contains( "String Message DROPPED!  maxStringsTotalMB exceeded: total=3 max=2" ) );
    EXPECT_EQ( m_store.GetStringCountByHash( What ), 5u );
    ServerDiagnosticData data( "Strings", 0 );
    m_store.GetDiagnostics( data );
    EXPECT_EQ( Value( data, "String Messages Dropped For Caps" ), "2" );
}

TEST_F( SQLStringHashesTest, ConcurrentHandlersNeverAdmitPastTheCap ) {
    m_store.SetCapsForTesting( 100, 0 );
    std::atomic<int> next{ 0 };
    std::vector<Owned<Thread*, DisposeByDeleting>> threads;
    for ( int t = 0; t < 8; ++t ) {
        threads.push_back( m_threads.NewThread( [&] {
            for ( int i = next.fetch_add( 1 ); i < 1000; i = next.fetch_add( 1 ) ) {
                Send( FromAgent( "concurrent " + std::to_string( i ) ) );
            }
        } ) );
    }
    threads.clear();
    EXPECT_EQ( m_store.GetStringCountByHash( What ), 101u );
    EXPECT_EQ( m_store.GetStringsTotal(), 101u );
}

TEST_F( SQLStringHashesTest, ACollidingTextIsKeptAsTheSecondTextOnlyWhenItsHashIsValid ) {
    PerSensorStringCache& cache = *m_store.FindStringCache( What );
    cache.SetSettings( 600, 600, false, 0, 0, false, 0, 0, true, Sensor( "s" ) );
    // The stored text stands under the hash of another text: that text then collides with it.
    StringRow stored;
    stored.text = "first";
    stored.how = HashedString::Hash( "second" );
    cache.AddString( stored );
    cache.DoFlushAndSwap();
    CapturedLog log;
    Send( FromAgent( "second" ) );
    std::string const hash = std::to_string( stored.how );
    EXPECT_TRUE( log.Contains( "Hash Collision Detected: String Message, Hash=" + hash +
                               ", WhatHash= 1000, collidingStrings=first,second" ) );
    EXPECT_TRUE( m_store.GetCollisionFlagByWhatHow( EventID{ What, stored.how } ) );
    EXPECT_EQ( m_store.GetCollidingStringsByWhatHow( EventID{ What, stored.how } ),
               std::make_pair( std::string( "first" ), std::string( "second" ) ) );

    // A collided hash is not checked again: a third text is a known hash's.
    Send( StringHashMessage( stored.how, "third", 0, What, 0, true, false ) );
    EXPECT_TRUE( log.Contains( "String Message, Hash=" + hash +
                               ", WhatHash= 1000 HASH FOUND, ignore msg." ) );
    EXPECT_EQ( m_store.GetCollidingStringsByWhatHow( EventID{ What, stored.how } ).second,
               "second" );
}

TEST_F( SQLStringHashesTest, NameTablesAnswerByIdAndHashAndListVisibleNames ) {
    SQLStringHashes::LoadedStrings loaded;
    for ( unsigned i = 0; i < 10; ++i ) {
        SensorNameData const sensor = Sensor( "Sensor " + std::to_string( i ) );
        loaded.sensorIndex[sensor.hash] = i;
        loaded.sensors.push_back( sensor );
        if ( i != 6 ) {
            loaded.visible.insert( sensor.hash );
        }
    }
    loaded.allNameHash = 42;
    m_store.UpdateStrings( loaded );
    EXPECT_EQ( m_store.GetNameStringCount(), 10u );
    EXPECT_EQ( m_store.GetAllNameStringHash(), 42u );
    EXPECT_EQ( m_store.GetNameStringIDFromHash( HashedString::Hash( "Sensor 3" ) ), 3u );
    EXPECT_EQ( m_store.GetLowerNameStringByID( 3 ), "sensor 3" );
    EXPECT_EQ( m_store.GetNameStringIDFromHash( 0 ), 0xFFFFFFFFu );
    EXPECT_EQ( m_store.GetNameStringIDFromHash( 0xFFFFFFFF ), 0xFFFFFFFFu );
    EXPECT_EQ( m_store.GetNameStringsByID( 5, 1000 ),
               ( std::vector<std::string>{ "Sensor 5", "Sensor 7", "Sensor 8", "Sensor 9" } ) );
    EXPECT_TRUE( m_store.GetNameStringsByID( 7, 7 ).empty() );
    EXPECT_ASSERTION_FAILURE( m_store.GetNameStringByID( 10 ), "id < m_nameDatas.size()" );
    EXPECT_ASSERTION_FAILURE( m_store.GetTempSensorDataByID( 0 ),
                              "id < m_tempSensorNameDatas.size()" );
}

TEST_F( SQLStringHashesTest, LookupsFindTextsAcrossSensorsAndNoteMissingOnes ) {
    AddSensors( { What, 2000 } );
    m_store.AddString( What, "a,b,c", false );
    m_store.AddString( 2000, "a,b,c", false );
    unsigned const hash = HashedString::Hash( "a,b,c" );
    EXPECT_EQ(
        m_store.GetAllStringsMatchingHash( hash ),
        ( std::vector<std::pair<unsigned, std::string>>{ { What, "a,b,c" }, { 2000, "a,b,c" } } ) );
    EXPECT_EQ( m_store.GetDelimitedString( What, hash, 0, ",", 1, false ), "b" );

    std::string text;
    EXPECT_TRUE( m_store.IsMissingStringHashesEmpty() );
    EXPECT_FALSE( m_store.GetStringByWhatHowNoExcept( EventID{ 2000, 9 }, 0, text ) );
    EXPECT_EQ( m_store.GetEscapedStringByWhatHow( EventID{ 2000, 10 }, 0 ),
               "[results currently unavailable]" );
    std::vector<EventID> missing;
    m_store.GetMissingStringHashes( missing );
    EXPECT_EQ( missing, ( std::vector<EventID>{ { 2000, 9 }, { 2000, 10 } } ) );
    EXPECT_FALSE( m_store.IsMissingStringHashesEmpty() );

    EXPECT_TRUE( m_store.HasBeenUsedInLastMinutes( 2000, 10 ) );
    // Use is kept by the minute.
    m_clock.SleepFor( TimeDifference( 660.0 ) );
    EXPECT_FALSE( m_store.HasBeenUsedInLastMinutes( 2000, 10 ) );
    EXPECT_TRUE( m_store.HasBeenUsedInLastMinutes( 2000, 11 ) );
}

TEST_F( SQLStringHashesTest, DiagnosticsGiveSizesFromLevel70RoundedToTheNearestMB ) {
    // A queued row counts its text and 24 bytes; the cache's "Sensor Error" record 304 + 12.
    for ( std::uint64_t const bytes : { 524287u, 524288u } ) {
        SCOPED_TRACE( bytes );
        SQLStringHashes store( m_threads, m_clock );
        SQLStringHashes::LoadedStrings loaded;
        loaded.sensors.push_back( Sensor( "s" ) );
        store.UpdateStrings( loaded );
        StringRow row;
        row.text = std::string( bytes - 316 - 24, 'x' );
        row.how = 1;
        store.FindStringCache( HashedString::Hash( "s" ) )->AddString( row );
        ServerDiagnosticData low( "Strings", 69 );
        store.GetDiagnostics( low );
        EXPECT_EQ( Value( low, "Total String Count" ), "1" );
        EXPECT_EQ( Value( low, "Total String MB" ), "(none)" );
        EXPECT_EQ( Value( low, "Total String Bytes" ), "(none)" );
        ServerDiagnosticData high( "Strings", 70 );
        store.GetDiagnostics( high );
        EXPECT_EQ( Value( high, "Total String Bytes" ), std::to_string( bytes ) );
        EXPECT_EQ( Value( high, "Total String MB" ), bytes == 524288 ? "1" : "0" );
    }
}

TEST_F( SQLStringHashesTest, CapSettingsFollowTheStoresAndEachSensorsFill ) {
    struct {
        char const* what;
        unsigned total, threshold, stringsTotal, sensorMax, sensorCount;
        bool overCap;
        unsigned percentage;
    } const cases[] = {
        // Store over its cap: g = 95 - 90 + 2 = 7; the sensor's own 2 is raised to g.
        { "both over", 1000, 90, 950, 150, 91, true, 7 },
        // Store over with g = 0, raised to 1; the sensor follows the store.
        { "store barely over", 1000, 99, 995, 0, 0, true, 1 },
        { "none over", 1000, 90, 900, 150, 90, false, 0 },
        // Only the sensor is over: max(200, 90) - 90 + 2 = 112, lowered to 90.
        { "sensor far over", 0, 90, 0, 10, 20, true, 90 },
        // A threshold of 100 (caps off) marks nothing.
        { "caps off", 0, 100, 0, 0, 50, false, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        SQLStringHashes store( m_threads, m_clock );
        // Filled without a cap of its own, so that the cap then finds the sensor over it.
        SQLStringHashes::LoadedStrings first;
        first.sensors.push_back( Sensor( "s" ) );
        SensorNameData const sensor = Sensor( "s", c.sensorMax );
        store.UpdateStrings( first );
        for ( unsigned i = 0; i < c.sensorCount; ++i ) {
            store.AddString( sensor.hash, std::to_string( i ), false );
        }
        store.SetTotalsForTesting( c.stringsTotal, 0 );
        SQLStringHashes::LoadedStrings loaded;
        loaded.sensors.push_back( sensor );
        loaded.maxStringsTotal = c.total;
        loaded.cleanThresholdPercentage = c.threshold;
        store.UpdateStrings( loaded );
        PerSensorStringCache::Settings const settings =
            store.FindStringCache( sensor.hash )->GetSettingsForTesting();
        EXPECT_EQ( settings.overCap, c.overCap );
        EXPECT_EQ( settings.cleanPercentage, c.percentage );
        // The update counts the caches afresh.
        EXPECT_EQ( store.GetStringsTotal(), c.sensorCount );
    }
}
