// PerSensorStringCacheTest.cpp - one sensor's string cache: intake onto the pending lists and its
// caps, settings, the minute clock, special answers, and the string file it saves and loads.

#include "Server/Strings/PerSensorStringCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Strings/HashNotFound.h"
#include "Server/Strings/SensorNameData.h"
#include "Server/Strings/StringData.h"
#include "Server/Strings/StringFile.h"
#include "Server/Tests/StringCacheTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr unsigned What = 4242;

StringRow Row( std::string const& text ) {
    StringRow row;
    row.text = text;
    row.how = HashedString::Hash( text );
    row.what = What;
    return row;
}

SensorNameData Sensor( std::string const& name ) {
    return SensorNameData( What, name, QueryMessage::FilterOperation::String, false, "", "", 0 );
}

// A string file's bytes: the version line, the count, the given entries and, when whole, the
// trailing version line.
std::string FileText( std::uint64_t count,
                      std::vector<std::pair<std::uint32_t, StringData const*>> const& entries,
                      bool whole = true ) {
    std::ostringstream stream;
    OutStreamToOStream out( stream, StringFileStreamVersion() );
    WriteFormattedUIntMax( out, UnsignedDecimal{ 20 }, count );
    for ( auto const& entry : entries ) {
        WriteStringFileEntry( out, entry.first, entry.second );
    }
    if ( whole ) {
        out.WriteTrailingVersionLine();
    }
    return stream.str();
}

}  // namespace

class PerSensorStringCacheTest : public StringFolderTest {
protected:
    PerSensorStringCacheTest() : StringFolderTest( What ) {}

    // A cache with a file in Folder(), loaded (there is no file yet, or the one there).
    std::unique_ptr<PerSensorStringCache> FileCache() {
        auto cache = NewPerSensorStringCache( m_threads, Folder(), m_clock, What );
        cache->LoadIfNeeded();
        return cache;
    }

    std::unique_ptr<PerSensorStringCache> MemoryCache() {
        return NewPerSensorStringCache( m_threads, "", m_clock, What );
    }

    static void Add( PerSensorStringCache& cache, std::string const& text ) {
        StringRow row = Row( text );
        cache.AddString( row );
    }

    void Minutes( double minutes ) { m_clock.SleepFor( TimeDifference( 60.0 * minutes ) ); }
};

TEST_F( PerSensorStringCacheTest, IntakeWaitsForTheFlushAndOneTextReportedTwiceMakesOneRecord ) {
    auto const cache = MemoryCache();
    // The "Sensor Error" record every cache holds: 304 + 12.
    EXPECT_EQ( cache->GetLoadedStringBytes(), 316u );
    Add( *cache, "abc" );
    Add( *cache, "abc" );
    EXPECT_FALSE( cache->HasHash( HashedString::Hash( "abc" ) ) );
    EXPECT_EQ( cache->GetLoadedStringCount(), 2u );
    EXPECT_EQ( cache->GetLoadedStringBytes(), 316u + 2 * ( 3 + 24 ) );

    cache->DoFlushAndSwap();
    EXPECT_TRUE( cache->HasHash( HashedString::Hash( "abc" ) ) );
    EXPECT_EQ( cache->GetLoadedStringCount(), 1u );
    EXPECT_EQ( cache->GetLoadedStringBytes(), 316u + 304 + 3 );
    EXPECT_EQ( cache->GetStringFromHash( HashedString::Hash( "abc" ), 0 ), "abc" );
    EXPECT_GE( cache->GetLastFlushDurationMS(), 1u );
}

TEST_F( PerSensorStringCacheTest, CapsDropRowsPastThemWithTheirLogLineAndCountTheDrops ) {
    struct {
        char const* name;
        void ( *setUp )( PerSensorStringCache& );
        std::size_t padding;
        unsigned accepted;
        char const* line;
    } const cases[] = {
        // The test is greater-than: a cache holding its cap takes one more.
        { "sensor cap",
          []( PerSensorStringCache& c ) {
              c.SetSettings( 600, 600, false, 5, 0, false, 0, 10000, false, Sensor( "s" ) );
          },
          0, 6, "String Message DROPPED!  PerSensor maxStrings exceeded: total=6 max=5" },
        // No cap from the sensor or the settings: the cache's own default still holds.
        { "default cap",
          []( PerSensorStringCache& c ) { c.SetDefaultMaxStringsForTesting( 3 ); }, 0, 4,
          "String Message DROPPED!  PerSensor maxStrings exceeded: total=4 max=3" },
        // 316 bytes round to 0 MB, then one row of 1.5 MB makes 2.
        { "memory cap", []( PerSensorStringCache& c ) { c.SetStringTotals( 0, 0, 0, 1 ); }, 1572864, 1,
          "String Message DROPPED!  PerSensor maxStringMB exceeded: total=2 max=1" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        auto const cache = MemoryCache();
        c.setUp( *cache );
        CapturedLog log;
        unsigned i = 0;
        for ( ; cache->GetDroppedStringCount() == 0 && i < 100; ++i ) {
            Add( *cache, std::string( c.padding, 'x' ) + std::to_string( i ) );
        }
        EXPECT_EQ( i, c.accepted + 1 );
        EXPECT_EQ( cache->GetLoadedStringCount(), c.accepted );
        EXPECT_TRUE( log.Contains( c.line ) ) << log.AllText();
        EXPECT_EQ( cache->GetDroppedStringCount(), 1u );

        // A file-path error is taken past every cap.
        StringRow path = Row( "[filepath] failed" );
        cache->AddFilePathError( path, 77 );
        cache->DoFlushAndSwap();
        EXPECT_EQ( cache->GetStringFromHash( 77, 0 ), "[filepath] failed" );
    }
}

TEST_F( PerSensorStringCacheTest, AliasesAndGenericErrorsRepointHashesAndAnAliasOfNothingIsDropped ) {
    auto const cache = MemoryCache();
    StringRow path = Row( "[filepath]: not found" );
    unsigned const reported = path.how + 1;
    cache->AddFilePathError( path, reported );
    Add( *cache, "normal" );
    cache->AddFilePathError( 999, 5 );
    cache->DoFlushAndSwap();
    EXPECT_EQ( cache->GetStringFromHash( reported, 0 ), "[filepath]: not found" );
    EXPECT_EQ( cache->GetStringFromHash( path.how, 0 ), "[filepath]: not found" );
    EXPECT_FALSE( cache->HasHash( 5 ) );

    // The normal record loses its only key and is freed with the flush.
    unsigned const normal = HashedString::Hash( "normal" );
    cache->AddGenericError( normal, 0 );
    cache->AddGenericError( 3, 0 );
    cache->DoFlushAndSwap();
    EXPECT_EQ( cache->GetStringFromHash( normal, 0 ), "Sensor Error" );
    EXPECT_TRUE( cache->IsError( 3, 0 ) );
    EXPECT_EQ( cache->GetLoadedStringCount(), 4u );
    EXPECT_EQ( cache->GetLoadedStringBytes(), 316u + 304 + 21 );
}

TEST_F( PerSensorStringCacheTest, MinutesCountFrom2000AndSaturate ) {
    AbsoluteTime const y2000 = StartOfGregorianYear( 2000 );
    struct {
        char const* name;
        AbsoluteTime now;
        std::uint32_t minute;
    } const cases[] = {
        { "before 2000", y2000 - TimeDifference( 3600.0 ), 0 },
        { "the first minute", y2000 + TimeDifference( 59.9 ), 0 },
        { "the second minute", y2000 + TimeDifference( 119.0 ), 1 },
        { "far away", y2000 + TimeDifference( 60.0 * 4294967296.0 ), 4294967295u },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        SimulatedClock clock( c.now );
        PerSensorStringCache cache( m_threads, "", clock, What );
        EXPECT_EQ( cache.GetNowMinute( false ), c.minute );
    }

    auto const cache = MemoryCache();
    Add( *cache, "used" );
    cache->DoFlushAndSwap();
    Minutes( 5 );
    EXPECT_TRUE( cache->HasReportedInLast( 5 ) );
    EXPECT_FALSE( cache->HasReportedInLast( 4 ) );
    EXPECT_TRUE( cache->HasHash( HashedString::Hash( "used" ) ) );
    EXPECT_TRUE( cache->HasReportedInLast( 0 ) );
}

TEST_F( PerSensorStringCacheTest, FiveHashesHaveFixedTexts ) {
    struct {
        unsigned hash;
        bool special;
        char const* text;
    } const cases[] = {
        { 0, true, "[no results]" },
        { 1, true, "[too many results]" },
        { 2, true, "[current result unavailable]" },
        { 3, true, "Verified" },
        { 0x562864DA, true, "[no results]" },
        { 7, false, "[no results]" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.hash );
        EXPECT_EQ( PerSensorStringCache::IsSpecialString( c.hash ), c.special );
        EXPECT_EQ( PerSensorStringCache::GetSpecialString( c.hash ), c.text );
    }
    EXPECT_EQ( PerSensorStringCache::GetResultUnavailableString(),
               "[results currently unavailable]" );
}

TEST_F( PerSensorStringCacheTest, SettingsKeepTheFirstNameAndALoadIsRequestedOnlyWhenUnloaded ) {
    auto const memory = MemoryCache();
    memory->SetSettings( 1, 2, true, 3, 4, true, 5, 6, true, Sensor( "First" ) );
    memory->SetSettings( 1, 2, true, 3, 4, false, 5, 6, true, Sensor( "Second" ) );
    PerSensorStringCache::Settings const settings = memory->GetSettingsForTesting();
    EXPECT_EQ( settings.name, "First" );
    EXPECT_FALSE( settings.loadRequest );
    EXPECT_TRUE( settings.overCap );
    EXPECT_EQ( settings.cleanPercentage, 4u );
    EXPECT_EQ( settings.unloadAfterIdleSeconds, 5u );
    EXPECT_EQ( settings.collisionCheckThreshold, 6u );

    // Not loaded yet: a missing string may be in the file, so a load is asked for instead.
    PerSensorStringCache file( m_threads, Folder(), m_clock, What );
    EXPECT_FALSE( file.IsLoaded() );
    file.NoticeMissingString( 12 );
    EXPECT_TRUE( file.IsMissingStringHashesEmpty() );
    EXPECT_TRUE( file.GetSettingsForTesting().loadRequest );
    file.DoRefresh();
    EXPECT_TRUE( file.IsLoaded() );
    file.NoticeMissingString( 12 );
    std::vector<EventID> missing;
    file.GetMissingStringHashes( missing );
    EXPECT_EQ( missing, ( std::vector<EventID>{ { What, 12 } } ) );
}

TEST_F( PerSensorStringCacheTest, TheFileKeepsRecordsUnderEveryKeyAndLoadsThemAsOneWithAliases ) {
    {
        auto const cache = FileCache();
        StringRow path = Row( "[filepath] gone" );
        cache->AddFilePathError( path, 10 );
        cache->AddFilePathError( path.how, 20 );
        Add( *cache, "plain" );
        Add( *cache, "good" );
        cache->DoFlushAndSwap();
        cache->SetHashCollisionString( HashedString::Hash( "good" ), "bad", true );
        cache->SaveIfDirty( 0 );
    }
    struct stat status {};
    ASSERT_EQ( ::stat( FilePath().c_str(), &status ), 0 );
    EXPECT_EQ( status.st_mode & 07777, 0640u );
    EXPECT_NE( ::access( ( FilePath() + ".tmp" ).c_str(), F_OK ), 0 );

    PerSensorStringCache cache( m_threads, Folder(), m_clock, What );
    // Five keys ("Sensor Error" is held under none): the path record three times.
    EXPECT_EQ( cache.GetFileStringCount(), 5u );
    EXPECT_EQ( cache.GetStringFromHash( 20, 0 ), "[filepath] gone" );
    EXPECT_TRUE( cache.IsLoaded() );
    EXPECT_EQ( cache.GetLoadedStringCount(), 5u );
    EXPECT_EQ( cache.GetStringFromHash( 10, 0 ), "[filepath] gone" );
    EXPECT_EQ( cache.GetStringFromHash( HashedString::Hash( "[filepath] gone" ), 0 ),
               "[filepath] gone" );
    // One record for the three keys: 304 + 15, and the collided one 304 + 4 + 304 + 3.
    EXPECT_EQ( cache.GetLoadedStringBytes(), 316u + ( 304 + 15 ) + ( 304 + 5 ) + ( 615 ) );

    // A collided good text is no error after a reload; the computers are to be asked again.
    unsigned const good = HashedString::Hash( "good" );
    EXPECT_EQ( cache.GetCollidingStrings( good ), std::make_pair( std::string( "good" ), std::string( "bad" ) ) );
    EXPECT_EQ( cache.GetStringFromHash( good, 5 ), "[hash collision detected]" );
    cache.ResolveHashCollision( good, 5, true );
    cache.ResolveHashCollision( good, 6, false );
    EXPECT_FALSE( cache.IsError( good, 5 ) );
    EXPECT_TRUE( cache.IsError( good, 6 ) );
}

TEST_F( PerSensorStringCacheTest, SavingFromAMinuteDropsRecordsUsedBeforeIt ) {
    {
        auto const cache = FileCache();
        Add( *cache, "old" );
        cache->DoFlushAndSwap();
        Minutes( 3 );
        Add( *cache, "new" );
        cache->DoFlushAndSwap();
        cache->SaveIfDirty( cache->GetNowMinute( false ) );
    }
    PerSensorStringCache cache( m_threads, Folder(), m_clock, What );
    // The count still holds the dropped entry, written as key 0.
    EXPECT_EQ( cache.GetFileStringCount(), 2u );
    cache.LoadIfNeeded();
    EXPECT_EQ( cache.GetLoadedStringCount(), 1u );
    EXPECT_EQ( cache.GetStringFromHash( HashedString::Hash( "new" ), 0 ), "new" );
    EXPECT_THROW( cache.GetStringFromHash( HashedString::Hash( "old" ), 0 ), HashNotFound );
}

TEST_F( PerSensorStringCacheTest, LinksAtTheFileOrItsTemporaryNameAreNeverFollowed ) {
    std::string const victim = m_folder.GetPath().string() + "/victim";
    WriteStringFileBytes( victim, "precious" );
    auto cache = FileCache();
    Add( *cache, "text" );
    cache->DoFlushAndSwap();

    ASSERT_EQ( ::symlink( victim.c_str(), ( FilePath() + ".tmp" ).c_str() ), 0 );
    cache->SaveIfDirty( 0 );
    EXPECT_EQ( ReadStringFileBytes( victim ), "precious" );
    struct stat status {};
    ASSERT_EQ( ::lstat( FilePath().c_str(), &status ), 0 );
    EXPECT_TRUE( S_ISREG( status.st_mode ) );

    // A link in place of the file is not read, and a save replaces the link, not its target.
    ASSERT_EQ( ::unlink( FilePath().c_str() ), 0 );
    ASSERT_EQ( ::symlink( victim.c_str(), FilePath().c_str() ), 0 );
    CapturedLog log;
    PerSensorStringCache other( m_threads, Folder(), m_clock, What );
    other.LoadIfNeeded();
    EXPECT_TRUE( log.Contains( "Failed to load from File: path=" + FilePath() + " - " ) );
    Add( other, "other" );
    other.DoFlushAndSwap();
    other.SaveIfDirty( 0 );
    EXPECT_EQ( ReadStringFileBytes( victim ), "precious" );
    ASSERT_EQ( ::lstat( FilePath().c_str(), &status ), 0 );
    EXPECT_TRUE( S_ISREG( status.st_mode ) );
}

TEST_F( PerSensorStringCacheTest, AFailedSaveKeepsThePreviousFileAndIsTriedAgain ) {
    auto const cache = FileCache();
    Add( *cache, "first" );
    cache->DoFlushAndSwap();
    cache->SaveIfDirty( 0 );
    std::string const saved = ReadStringFileBytes( FilePath() );
    Add( *cache, "second" );
    cache->DoFlushAndSwap();

    // The temporary name is taken by a folder that cannot be removed.
    std::string const temp = FilePath() + ".tmp";
    ASSERT_EQ( ::mkdir( temp.c_str(), 0750 ), 0 );
    WriteStringFileBytes( temp + "/inside", "x" );
    CapturedLog log;
    cache->SaveIfDirty( 0 );
    EXPECT_TRUE( log.Contains( "Failed to save string file: path=" + temp + " - " ) );
    EXPECT_EQ( ReadStringFileBytes( FilePath() ), saved );

    // Still dirty: the next save, with the name free again, writes both texts.
    ::unlink( ( temp + "/inside" ).c_str() );
    ::rmdir( temp.c_str() );
    cache->SaveIfDirty( 0 );
    EXPECT_NE( ReadStringFileBytes( FilePath() ).find( "\"second\"" ), std::string::npos );

    // A rename that fails leaves nothing behind.
    Add( *cache, "third" );
    cache->DoFlushAndSwap();
    ASSERT_EQ( ::unlink( FilePath().c_str() ), 0 );
    ASSERT_EQ( ::mkdir( FilePath().c_str(), 0750 ), 0 );
    WriteStringFileBytes( FilePath() + "/inside", "x" );
    cache->SaveIfDirty( 0 );
    EXPECT_TRUE( log.Contains( "Failed to move tmp string file: tmppath=" + temp +
                               " path=" + FilePath() + " - " ) );
    EXPECT_NE( ::access( temp.c_str(), F_OK ), 0 );
}

TEST_F( PerSensorStringCacheTest, ADamagedFileFailsClearlyKeepsWhatItReadAndLosesNothingHeld ) {
    StringData const one( "one", HashedString::Hash( "one" ), false, 1 );
    StringData const two( "two", HashedString::Hash( "two" ), false, 1 );
    struct {
        char const* name;
        std::string content;
        char const* failure;
        unsigned merged;
    } const cases[] = {
        { "count past the size", FileText( 1000000, { { one.GetHash(), &one } } ),
          "Damaged string file: a count of 1000000 entries is more than a file of ", 0 },
        // The entries read before the end stay queued and are merged.
        { "short", FileText( 3, { { one.GetHash(), &one }, { 0, nullptr }, { two.GetHash(), &two } }, false ),
          "ReadFailed", 2 },
        { "text past the size",
          FileText( 1, {}, false ) + "         1 " + std::string( 13, ' ' ) + "9999999 \"x\" ",
          "Damaged string file: a text of 9999999 bytes is longer than the ", 0 },
        { "empty", "", "ReadFailed", 0 },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        auto const cache = FileCache();
        Add( *cache, "held" );
        cache->DoFlushAndSwap();
        WriteStringFileBytes( FilePath(), c.content );
        try {
            cache->LoadFromFile();
            ADD_FAILURE() << "read a damaged file";
        } catch ( std::exception const& error ) {
            EXPECT_NE( std::string( error.what() ).find( c.failure ), std::string::npos ) << error.what();
        }
        cache->DoFlushAndSwap();
        EXPECT_EQ( cache->GetStringFromHash( HashedString::Hash( "held" ), 0 ), "held" );
        EXPECT_EQ( cache->GetLoadedStringCount(), 1 + c.merged );
        ::unlink( FilePath().c_str() );
    }
}

TEST_F( PerSensorStringCacheTest, ManyThreadsQueueWhileTheFlushRunsAndNothingIsLost ) {
    auto const cache = MemoryCache();
    std::atomic<bool> adding{ true };
    Owned<Thread*, DisposeByDeleting> flusher = m_threads.NewThread( [&] {
        while ( adding.load() ) {
            cache->DoFlushAndSwap();
        }
    } );
    std::vector<Owned<Thread*, DisposeByDeleting>> threads;
    for ( int t = 0; t < 8; ++t ) {
        threads.push_back( m_threads.NewThread( [&cache, t] {
            for ( int i = 0; i < 500; ++i ) {
                Add( *cache, std::to_string( t ) + "/" + std::to_string( i ) );
            }
        } ) );
    }
    threads.clear();
    adding.store( false );
    flusher.Reset();
    cache->DoFlushAndSwap();
    EXPECT_EQ( cache->GetLoadedStringCount(), 4000u );
    for ( int t = 0; t < 8; ++t ) {
        EXPECT_TRUE( cache->HasHash( HashedString::Hash( std::to_string( t ) + "/499" ) ) );
    }
}
