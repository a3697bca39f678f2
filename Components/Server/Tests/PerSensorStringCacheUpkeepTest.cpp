// PerSensorStringCacheUpkeepTest.cpp - a sensor's string cache merging its queued texts at the
// flush and swap, loading its file under the global caps, and the refresh's save, clean and idle
// unload across restarts; then the store's flush and refresh jobs behind its string handler.

#include "Server/Strings/PerSensorStringCache.h"

#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Config/MockAppConfig.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/TempFiles.h"
#include "Logging/ServerDiagnostics.h"
#include "Network/ConnectionFactory.h"
#include "Network/Linux/SocketCalls.h"
#include "Network/StreamMessageEndpoint.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Strings/HashNotFound.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Server/Strings/SensorNameData.h"
#include "Server/Strings/StringData.h"
#include "Server/Strings/StringFile.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "Server/Tests/StringCacheTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

constexpr unsigned What = 4343;

unsigned Hash( std::string const& text ) {
    return HashedString::Hash( text );
}

SensorNameData Sensor() {
    return SensorNameData( What, "Upkept", QueryMessage::FilterOperation::String, false, "", "", 0 );
}

// The level of the first statement holding the fragment, -1 when none does.
int LevelOf( CapturedLog const& log, std::string const& fragment ) {
    for ( CapturedStatement const& statement : log.Statements() ) {
        if ( statement.text.find( fragment ) != std::string::npos ) {
            return static_cast<int>( statement.level );
        }
    }
    return -1;
}

// The cache's refresh settings; the rest as the store passes them by default.
struct Upkeep {
    unsigned minWrite = 600;
    unsigned minClean = 600;
    bool preload = false;
    unsigned maxStrings = 1000;
    unsigned cleanPercentage = 0;
    bool clean = false;
    unsigned idleSeconds = 0;
};

void Configure( PerSensorStringCache& cache, Upkeep const& upkeep ) {
    cache.SetSettings( upkeep.minWrite, upkeep.minClean, upkeep.preload, upkeep.maxStrings,
                       upkeep.cleanPercentage, upkeep.clean, upkeep.idleSeconds, 10000, false,
                       Sensor() );
}

// A wall clock that can be made to read NaN, with a monotonic clock that keeps going.
class BreakableClock : public Clock {
public:
    explicit BreakableClock( AbsoluteTime now ) : m_now( now ), m_good( now ) {}

    AbsoluteTime Now() const override { return m_now; }

    MonotonicTime NowMonotonic() const override { return m_monotonic; }

    void SleepFor( TimeDifference d ) const override { m_monotonic = m_monotonic + d; }

    void Break() { m_now = AbsoluteTime( std::numeric_limits<double>::quiet_NaN() ); }

    void Mend() { m_now = m_good; }

private:
    AbsoluteTime m_now;
    AbsoluteTime const m_good;
    mutable MonotonicTime m_monotonic{ 0 };
};

// A clock whose next reading, once held, waits until it is let go: a refresh stops inside its
// timed steps, with its mutex held.
class GateClock : public Clock {
public:
    explicit GateClock( AbsoluteTime now ) : m_now( now ) {}

    AbsoluteTime Now() const override {
        std::unique_lock<std::mutex> lock( m_mutex );
        if ( m_state == State::Held ) {
            m_state = State::Waiting;
            m_changed.notify_all();
            m_changed.wait( lock, [this] { return m_state == State::Open; } );
        }
        return m_now;
    }

    MonotonicTime NowMonotonic() const override { return MonotonicTime( 0 ); }

    void SleepFor( TimeDifference ) const override {}

    void Hold() { Set( State::Held ); }

    // Whether a reading waits now, within a few seconds.
    bool WaitForReader() {
        std::unique_lock<std::mutex> lock( m_mutex );
        return m_changed.wait_for( lock, std::chrono::seconds( 20 ),
                                   [this] { return m_state == State::Waiting; } );
    }

    void Open() { Set( State::Open ); }

private:
    enum class State { Open, Held, Waiting };

    void Set( State state ) {
        std::lock_guard<std::mutex> const lock( m_mutex );
        m_state = state;
        m_changed.notify_all();
    }

    AbsoluteTime const m_now;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable State m_state = State::Open;
};

}  // namespace

class PerSensorStringCacheUpkeepTest : public StringFolderTest {
protected:
    PerSensorStringCacheUpkeepTest() : StringFolderTest( What ) {}

    // A cache on the folder, as a restart makes it: unloaded, knowing its file's count.
    std::unique_ptr<PerSensorStringCache> Restart() {
        return NewPerSensorStringCache( m_threads, Folder(), m_clock, What );
    }

    // A restarted cache loaded from the file.
    std::unique_ptr<PerSensorStringCache> Loaded() {
        auto cache = Restart();
        cache->LoadIfNeeded();
        return cache;
    }

    static void Add( PerSensorStringCache& cache, std::string const& text ) {
        StringRow row;
        row.text = text;
        row.how = Hash( text );
        row.what = What;
        cache.AddString( row );
    }

    // Texts "<prefix> 0" and on, merged.
    static void AddMany( PerSensorStringCache& cache, std::string const& prefix, unsigned count ) {
        for ( unsigned i = 0; i < count; ++i ) {
            Add( cache, prefix + " " + std::to_string( i ) );
        }
        cache.DoFlushAndSwap();
    }

    static std::string Text( PerSensorStringCache& cache, std::string const& text ) {
        try {
            return cache.GetStringFromHash( Hash( text ), 0 );
        } catch ( HashNotFound const& ) {
            return "(not found)";
        }
    }

    void Seconds( double seconds ) { m_clock.SleepFor( TimeDifference( seconds ) ); }
};

TEST_F( PerSensorStringCacheUpkeepTest, AFlushCopiesOnlyWhenSomethingIsQueuedAndLogsStartAndDuration ) {
    auto cache = Restart();
    {
        // A load without a file ends with an empty flush that marks the cache loaded.
        CapturedLog log;
        cache->LoadIfNeeded();
        EXPECT_TRUE( cache->IsLoaded() );
        EXPECT_FALSE( log.Contains( " - Start" ) );
        EXPECT_FALSE( log.Contains( " - No Changes" ) );
    }
    {
        CapturedLog log;
        cache->DoFlushAndSwap();
        EXPECT_EQ( LevelOf( log, "PerSensorStringCache::DoFlushAndSwap() 4343 - No Changes" ), 90 );
        EXPECT_EQ( log.Statements().size(), 1u ) << log.AllText();
        EXPECT_EQ( cache->GetLastFlushDurationMS(), 0u );
    }
    {
        CapturedLog log;
        Add( *cache, "one" );
        cache->DoFlushAndSwap();
        EXPECT_EQ( LevelOf( log, "PerSensorStringCache::DoFlushAndSwap() 4343 - Start" ), 40 );
        EXPECT_EQ( LevelOf( log, "PerSensorStringCache::DoFlushAndSwap() 4343 - Duration: " ), 40 );
        std::string const text = log.AllText();
        std::size_t const digits = text.find( "- Duration: " ) + 12;
        std::size_t const end = text.find_first_not_of( "0123456789", digits );
        EXPECT_EQ( text.substr( end, 2 ), "ms" ) << text;
        EXPECT_EQ( std::to_string( cache->GetLastFlushDurationMS() ), text.substr( digits, end - digits ) );
        EXPECT_GE( cache->GetLastFlushDurationMS(), 1u );
        EXPECT_EQ( Text( *cache, "one" ), "one" );
    }
}

TEST_F( PerSensorStringCacheUpkeepTest, AnAliasOverAGenericErrorKeepsTheSensorErrorRecord ) {
    auto const cache = NewPerSensorStringCache( m_threads, "", m_clock, What );
    Add( *cache, "real" );
    cache->AddGenericError( 50, 0 );
    cache->DoFlushAndSwap();
    EXPECT_EQ( cache->GetStringFromHash( 50, 0 ), "Sensor Error" );
    std::uint64_t const bytes = cache->GetLoadedStringBytes();

    // Hash 50 was the error record's only key; the record still serves the next generic error.
    cache->AddFilePathError( Hash( "real" ), 50 );
    cache->DoFlushAndSwap();
    EXPECT_EQ( cache->GetStringFromHash( 50, 0 ), "real" );
    EXPECT_EQ( cache->GetLoadedStringBytes(), bytes );
    cache->AddGenericError( 60, 0 );
    cache->DoFlushAndSwap();
    EXPECT_EQ( cache->GetStringFromHash( 60, 0 ), "Sensor Error" );
    EXPECT_TRUE( cache->IsError( 60, 0 ) );
}

TEST_F( PerSensorStringCacheUpkeepTest, AThrowWhileMergingKeepsTheLiveMapAndAFailedRefreshFreesTheFlush ) {
    BreakableClock clock( StartOfGregorianYear( 2026 ) );
    auto const cache = NewPerSensorStringCache( m_threads, "", clock, What );
    Add( *cache, "kept" );
    cache->DoFlushAndSwap();

    clock.Break();
    using LostNaN = ConversionLostNaN<std::uint32_t, double>;
    EXPECT_THROW( cache->DoRefresh(), LostNaN );
    cache->AddGenericError( Hash( "kept" ), 0 );
    Add( *cache, "lost" );
    CapturedLog log;
    cache->DoFlushAndSwap();
    EXPECT_TRUE( log.Contains( "Unexpected exception while updating string cache: whatHash = 4343 "
                               "DiagnosticMessage=" ) )
        << log.AllText();
    EXPECT_TRUE( log.Contains( " - Duration: " ) );

    // The drained items are gone; the map is as it was.
    clock.Mend();
    EXPECT_EQ( cache->GetLoadedStringCount(), 1u );
    EXPECT_EQ( Text( *cache, "kept" ), "kept" );
    EXPECT_EQ( Text( *cache, "lost" ), "(not found)" );
}

TEST_F( PerSensorStringCacheUpkeepTest, LoadingReadsTheFileOnceUnlessOverTheGlobalCaps ) {
    {
        auto const cache = Loaded();
        AddMany( *cache, "text", 2 );
        cache->SaveIfDirty( 0 );
    }
    std::string const whole = ReadStringFileBytes( FilePath() );
    // Two entries without the trailing version line.
    std::ostringstream cutStream;
    {
        OutStreamToOStream out( cutStream, StringFileStreamVersion() );
        WriteFormattedUIntMax( out, UnsignedDecimal{ 20 }, 2 );
        for ( char const* text : { "cut 1", "cut 2" } ) {
            StringData const record( text, Hash( text ), false, 1 );
            WriteStringFileEntry( out, record.GetHash(), &record );
        }
    }
    std::string const cut = cutStream.str();
    struct {
        char const* name;
        std::optional<std::string> file;
        unsigned totalStrings, maxTotalStrings, totalMB, maxTotalMB;
        bool loads;
        unsigned strings;
        char const* logged;
    } const cases[] = {
        { "the file", whole, 0, 0, 0, 0, true, 2, nullptr },
        { "no file", std::nullopt, 0, 0, 0, 0, true, 0, nullptr },
        // A failed read is a finished load of what it read.
        { "a cut file", cut, 0, 0, 0, 0, true, 2, "Failed to load from File: path=" },
        { "not a string file", std::string( "garbage\n" ), 0, 0, 0, 0, true, 0,
          "Failed to load from File: path=" },
        { "at the string cap", whole, 1000, 1000, 0, 0, true, 2, nullptr },
        { "over the string cap", whole, 1001, 1000, 0, 0, false, 0, nullptr },
        { "at the memory cap", whole, 0, 0, 10, 10, true, 2, nullptr },
        { "over the memory cap", whole, 0, 0, 11, 10, false, 0, nullptr },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        ::unlink( FilePath().c_str() );
        if ( c.file ) {
            WriteStringFileBytes( FilePath(), *c.file );
        }
        auto const cache = Restart();
        cache->SetStringTotals( c.totalStrings, c.totalMB, c.maxTotalStrings, c.maxTotalMB );
        CapturedLog log;
        cache->LoadIfNeeded();
        EXPECT_EQ( cache->IsLoaded(), c.loads );
        EXPECT_EQ( cache->GetLoadedStringCount(), c.strings );
        if ( c.logged != nullptr ) {
            EXPECT_TRUE( log.Contains( c.logged + FilePath() + " - " ) ) << log.AllText();
        } else {
            EXPECT_FALSE( log.Contains( "Failed" ) ) << log.AllText();
        }
        // Loaded once: a second call reads nothing more.
        cache->LoadIfNeeded();
        EXPECT_EQ( cache->GetLoadedStringCount(), c.strings );
    }
}

TEST_F( PerSensorStringCacheUpkeepTest, TextsSurviveRestartsThroughTheRefreshesSaveAndLoad ) {
    Upkeep const upkeep{ 600, 600, true, 1000, 0, false, 3600 };
    std::uint64_t bytes = 0;
    {
        auto const cache = Restart();
        Configure( *cache, upkeep );
        cache->DoRefresh();
        EXPECT_TRUE( cache->IsLoaded() );
        AddMany( *cache, "first", 3 );
        bytes = cache->GetLoadedStringBytes();

        // Saved once the write interval has passed, not before.
        Seconds( 600 );
        cache->DoRefresh();
        EXPECT_EQ( Restart()->GetFileStringCount(), 0u );
        Seconds( 1 );
        cache->DoRefresh();
        EXPECT_EQ( Restart()->GetFileStringCount(), 3u );
        Add( *cache, "unsaved" );
        cache->DoFlushAndSwap();
    }

    // The owner saves at shutdown; without that, what came after the last save is gone.
    auto cache = Restart();
    EXPECT_EQ( cache->GetFileStringCount(), 3u );
    EXPECT_FALSE( cache->IsLoaded() );
    Configure( *cache, upkeep );
    cache->DoRefresh();
    EXPECT_TRUE( cache->IsLoaded() );
    EXPECT_EQ( cache->GetLoadedStringCount(), 3u );
    EXPECT_EQ( cache->GetLoadedStringBytes(), bytes );
    EXPECT_EQ( Text( *cache, "first 2" ), "first 2" );
    EXPECT_EQ( Text( *cache, "unsaved" ), "(not found)" );

    // Idle past the hour: unloaded, the count read again; a lookup loads it back.
    Seconds( 3601 + 60 );
    cache->DoRefresh();
    EXPECT_FALSE( cache->IsLoaded() );
    EXPECT_EQ( cache->GetLoadedStringBytes(), 0u );
    EXPECT_EQ( cache->GetFileStringCount(), 3u );
    EXPECT_EQ( Text( *cache, "first 0" ), "first 0" );
    EXPECT_TRUE( cache->IsLoaded() );
    EXPECT_EQ( cache->GetLoadedStringCount(), 3u );
}

TEST_F( PerSensorStringCacheUpkeepTest, TheCleaningMinuteIsTheFirstByWhichTheOldestReachTheTarget ) {
    struct {
        char const* name;
        unsigned percentage;
        std::vector<unsigned> perMinute;  // texts used in minutes 0, 1, 2, ...
        int minute;                       // after the first; -1: none, the result is 0
    } const cases[] = {
        { "off", 0, { 5, 5 }, -1 },
        // 10% of 8 keys is no key.
        { "a target of none", 10, { 4, 4 }, -1 },
        // 25% of 8 is 2: the first minute holds 1, the second brings 4 more.
        { "reached within a minute", 25, { 1, 4, 3 }, 1 },
        { "reached at a minute's end", 50, { 1, 3, 4 }, 1 },
        { "the newest at all", 100, { 2, 2, 2 }, 2 },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        auto const cache = NewPerSensorStringCache( m_threads, "", m_clock, What );
        Upkeep upkeep;
        upkeep.cleanPercentage = c.percentage;
        Configure( *cache, upkeep );
        std::uint32_t const first = cache->GetNowMinute( false );
        for ( std::size_t m = 0; m < c.perMinute.size(); ++m ) {
            AddMany( *cache, "m" + std::to_string( m ), c.perMinute[m] );
            Seconds( 60 );
        }
        EXPECT_EQ( cache->CalculateCleaningTime(),
                   c.minute < 0 ? 0u : first + static_cast<unsigned>( c.minute ) );
    }
}

TEST_F( PerSensorStringCacheUpkeepTest, ACleanSavesFromTheCleaningMinuteOrZeroThenUnloads ) {
    struct {
        char const* name;
        unsigned old, recent;
        bool savedBefore;
        bool intervalPassed;
        unsigned kept;  // texts the file gives back
    } const cases[] = {
        // 400 is above 1000/100: the save keeps only the texts from the cleaning minute on.
        { "dirty, many", 20, 380, false, true, 380 },
        // 5 is not above 10: everything is saved.
        { "dirty, few", 2, 3, false, true, 5 },
        // Not dirty and 400 not above half the cap: no save, the earlier file stays.
        { "clean, under half the cap", 20, 380, true, true, 400 },
        // 600 is above half the cap: saved again, from the cleaning minute.
        { "clean, over half the cap", 30, 570, true, true, 570 },
        { "within the clean interval", 20, 380, true, false, 400 },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        ::unlink( FilePath().c_str() );
        auto const cache = Loaded();
        Upkeep upkeep{ 600, 300, false, 1000, 10, true, 0 };
        AddMany( *cache, "old", c.old );
        Seconds( 120 );
        AddMany( *cache, "recent", c.recent );
        if ( c.savedBefore ) {
            cache->SaveIfDirty( 0 );
        }
        Seconds( c.intervalPassed ? 301 : 0 );
        Configure( *cache, upkeep );
        cache->DoRefresh();
        EXPECT_EQ( cache->IsLoaded(), !c.intervalPassed );
        EXPECT_EQ( cache->GetSettingsForTesting().overCap, !c.intervalPassed );
        EXPECT_EQ( Loaded()->GetLoadedStringCount(), c.intervalPassed ? c.kept : c.old + c.recent );
    }
}

TEST_F( PerSensorStringCacheUpkeepTest, OnlyACacheHoldingTextsIsUnloadedForIdlenessAndItsTextsAreSavedFirst ) {
    struct {
        char const* name;
        unsigned texts;
        unsigned idleSeconds;
        double elapsed;
        bool unloads;
    } const cases[] = {
        { "idle past the time", 3, 600, 661, true },
        { "not yet idle", 3, 600, 599, false },
        { "empty", 0, 600, 661, false },
        { "never unloaded", 3, 0, 50000, false },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        ::unlink( FilePath().c_str() );
        auto const cache = Loaded();
        // Idle sooner than the next save is due: an unload must not drop the merged texts.
        Configure( *cache, Upkeep{ 100000, 600, false, 1000, 0, false, c.idleSeconds } );
        AddMany( *cache, "text", c.texts );
        Seconds( c.elapsed );
        cache->DoRefresh();
        EXPECT_EQ( cache->IsLoaded(), !c.unloads );
        EXPECT_EQ( Loaded()->GetLoadedStringCount(), c.unloads ? c.texts : 0u );
    }

    // A read is a use: it puts the unload off.
    auto const cache = Loaded();
    Configure( *cache, Upkeep{ 600, 600, false, 1000, 0, false, 600 } );
    AddMany( *cache, "read", 1 );
    Seconds( 500 );
    EXPECT_EQ( Text( *cache, "read 0" ), "read 0" );
    Seconds( 500 );
    cache->DoRefresh();
    EXPECT_TRUE( cache->IsLoaded() );
}

TEST_F( PerSensorStringCacheUpkeepTest, ARefreshThatStartsALoadNeitherSavesNorUnloadsUntilItIsMerged ) {
    {
        auto const cache = Loaded();
        AddMany( *cache, "saved", 4 );
        cache->SaveIfDirty( 0 );
    }
    std::string const saved = ReadStringFileBytes( FilePath() );
    auto const cache = Restart();
    // Texts merged while unloaded make the cache dirty and give it strings to unload.
    AddMany( *cache, "new", 2 );
    Configure( *cache, Upkeep{ 0, 0, false, 1000, 10, true, 60 } );
    Seconds( 3600 );
    cache->DoRefresh();
    EXPECT_TRUE( cache->IsLoaded() );
    EXPECT_EQ( cache->GetLoadedStringCount(), 6u );
    EXPECT_TRUE( cache->GetSettingsForTesting().overCap );
    EXPECT_EQ( ReadStringFileBytes( FilePath() ), saved );

    // The next refresh cleans: it saves everything it holds and unloads.
    Seconds( 1 );
    cache->DoRefresh();
    EXPECT_FALSE( cache->IsLoaded() );
    EXPECT_EQ( Loaded()->GetLoadedStringCount(), 6u );
}

TEST_F( PerSensorStringCacheUpkeepTest, AFlushDuringARefreshReturnsAtOnceAndDrainsNothing ) {
    GateClock clock( StartOfGregorianYear( 2026 ) );
    auto const cache = NewPerSensorStringCache( m_threads, "", clock, What );
    Add( *cache, "before" );
    cache->DoFlushAndSwap();
    clock.Hold();
    Owned<Thread*, DisposeByDeleting> refresh = m_threads.NewThread( [&] { cache->DoRefresh(); } );
    ASSERT_TRUE( clock.WaitForReader() );

    // The flush must not wait for the refresh: were it to, the test would let the refresh go
    // only after its wait for the flush had run out.
    Add( *cache, "queued" );
    std::atomic<bool> flushed{ false };
    Owned<Thread*, DisposeByDeleting> flush = m_threads.NewThread( [&] {
        cache->DoFlushAndSwap();
        flushed.store( true );
    } );
    EXPECT_TRUE( Eventually( [&] { return flushed.load(); }, std::chrono::milliseconds( 5000 ) ) );
    EXPECT_FALSE( cache->HasHash( Hash( "queued" ) ) );
    EXPECT_EQ( cache->GetLoadedStringCount(), 2u );

    // The refresh's own flush at its end takes it.
    clock.Open();
    refresh.Reset();
    flush.Reset();
    EXPECT_TRUE( cache->HasHash( Hash( "queued" ) ) );
}

// The store's two jobs, played here in the server's order, with texts arriving through its
// string handler and a restart on the same folder.
class StringStoreUpkeepTest : public ServerFacadeTest {
protected:
    StringStoreUpkeepTest()
        : m_diagnostics( m_clock, m_threads, m_appConfig, 0 ),
          m_factory( m_network, m_clock, m_threads, m_stop ),
          m_agent( Posix::MakeIP4SocketAddress( 127, 0, 0, 3, 40000 ) ) {}

    SQLStringHashes& Start() {
        m_store.reset();
        m_store.emplace( m_clock, m_threads, m_network, m_pool, m_folder.GetPath().string(), m_stop,
                         m_diagnostics, m_factory );
        return *m_store;
    }

    void Report( std::string const& text ) {
        m_store->StringHashHandler( StringHashMessage( Hash( text ), text, Hash( text ), m_what, 0,
                                                       true, false ),
                                    m_agent, nullptr );
    }

    // One pass of each job, a refresh interval apart.
    void Jobs() {
        m_store->RunFlushAndSwap( m_stop );
        m_clock.SleepFor( TimeDifference( 2.0 ) );
        m_store->RunStringRefresh( m_stop );
    }

    std::string Text( std::string const& text ) {
        std::string found;
        return m_store->GetStringByWhatHowNoExcept( EventID{ m_what, Hash( text ) }, 0, found )
                   ? found
                   : "(not found)";
    }

    MockAppConfig m_appConfig;
    ServerDiagnostics m_diagnostics;
    ConnectionFactory m_factory;
    ScopedTempDir m_folder;
    EmptyMessageEndpoint m_agent;
    unsigned const m_what = Hash( "Upkept" );
    std::optional<SQLStringHashes> m_store;
};

TEST_F( StringStoreUpkeepTest, TextsFromTheHandlerAreMergedSavedAndLoadedAgainAfterARestart ) {
    Run( "insert into sensors ( name ) values ( 'Upkept' )" );
    SetNumber( "min_string_write_interval", 1 );
    SQLStringHashes& store = Start();
    Report( "alpha" );
    Report( "beta" );
    Report( "alpha" );
    EXPECT_EQ( Text( "alpha" ), "(not found)" );
    Jobs();
    EXPECT_EQ( Text( "alpha" ), "alpha" );
    EXPECT_EQ( store.GetStringCountByHash( m_what ), 2u );

    // The refresh saved; the file alone, without the store's save at shutdown, has both.
    PerSensorStringCache fromFile( m_threads, m_folder.GetPath().string() + "/Strings", m_clock, m_what );
    EXPECT_EQ( fromFile.GetFileStringCount(), 2u );

    Report( "gamma" );
    Jobs();
    SQLStringHashes& again = Start();
    EXPECT_EQ( again.GetStringCountByHash( m_what ), 3u );
    EXPECT_EQ( Text( "beta" ), "beta" );
    EXPECT_EQ( Text( "gamma" ), "gamma" );
    // Known now: the handler queues nothing more.
    Report( "beta" );
    again.RunFlushAndSwap( m_stop );
    EXPECT_EQ( again.GetStringCountByHash( m_what ), 3u );
}
