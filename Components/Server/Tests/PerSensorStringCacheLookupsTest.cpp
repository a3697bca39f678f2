// PerSensorStringCacheLookupsTest.cpp - a sensor's string cache read for one computer: texts,
// columns, filters, numbers and orderings, special and missing answers, collisions and their
// hand-out schedule, the load figures and the diagnostics.

#include "Server/Strings/PerSensorStringCache.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/FilterEvaluation.h"
#include "Client/Questions/HashedString.h"
#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/TempFiles.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Settings/SettingsCache.h"
#include "Server/Settings/SystemSetting.h"
#include "Server/Strings/HashNotFound.h"
#include "Server/Strings/SensorNameData.h"
#include "Server/Strings/StringData.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr unsigned LookupWhat = 5151;

unsigned H( std::string const& text ) {
    return HashedString::Hash( text );
}

SensorNameData LookupSensor( bool ignoreCase ) {
    return SensorNameData( LookupWhat, "Lookups", QueryMessage::FilterOperation::String,
                           ignoreCase, "", "", 0 );
}

// A string filter that passes exactly the given text.
QueryMessage::FilterOperation Equals( std::string const& text ) {
    return QueryMessage::FilterOperation( LookupWhat, 0, text,
                                          QueryMessage::FilterOperation::String | FilterFlags::Equal,
                                          AbsoluteTime(), AbsoluteTime(), TimeDifference() );
}

std::vector<unsigned> Missing( PerSensorStringCache& cache ) {
    std::vector<EventID> events;
    cache.GetMissingStringHashes( events );
    std::vector<unsigned> hashes;
    for ( EventID const& event : events ) {
        hashes.push_back( event.valueHash );
    }
    return hashes;
}

}  // namespace

class PerSensorStringCacheLookupsTest : public testing::Test {
protected:
    PerSensorStringCacheLookupsTest() : m_clock( StartOfGregorianYear( 2026 ) ) {}

    // The temporary folder's name is random.
    static void SetUpTestSuite() { CryptoTest::InstallCryptosystem(); }

    std::string Folder() const { return m_folder.GetPath().string() + "/Strings"; }

    std::unique_ptr<PerSensorStringCache> MemoryCache() {
        return NewPerSensorStringCache( m_threads, "", m_clock, LookupWhat );
    }

    // A cache of the folder's file, not loaded yet.
    std::unique_ptr<PerSensorStringCache> FileCache() {
        return NewPerSensorStringCache( m_threads, Folder(), m_clock, LookupWhat );
    }

    static void Add( PerSensorStringCache& cache, std::vector<std::string> const& texts ) {
        for ( std::string const& text : texts ) {
            StringRow row;
            row.text = text;
            row.how = H( text );
            row.what = LookupWhat;
            cache.AddString( row );
        }
        cache.DoFlushAndSwap();
    }

    // The folder's file holding the texts.
    void SaveFile( std::vector<std::string> const& texts ) {
        auto const cache = FileCache();
        cache->LoadIfNeeded();
        Add( *cache, texts );
        cache->SaveIfDirty( 0 );
    }

    // "first,1" under the hash 77, with the error "second,2" colliding with it.
    static void AddCollided( PerSensorStringCache& cache ) {
        StringRow row;
        row.text = "first,1";
        row.how = 77;
        cache.AddString( row );
        cache.DoFlushAndSwap();
        cache.SetHashCollisionString( 77, "second,2", true );
    }

    // A loaded cache with the collided hash 77; computer 8 holds the first text and computer 9
    // the second.
    std::unique_ptr<PerSensorStringCache> CollidedCache() {
        auto cache = MemoryCache();
        AddCollided( *cache );
        cache->ResolveHashCollision( 77, 8, true );
        cache->ResolveHashCollision( 77, 9, false );
        return cache;
    }

    std::map<unsigned, std::set<unsigned>> HandOut( PerSensorStringCache& cache ) {
        std::map<unsigned, std::set<unsigned>> collisions;
        cache.GetAndClearHashCollisionMap( collisions );
        return collisions;
    }

    void Seconds( double seconds ) { m_clock.SleepFor( TimeDifference( seconds ) ); }

    Posix::ThreadModel m_threads;
    SimulatedClock m_clock;
    ScopedTempDir m_folder;
};

TEST_F( PerSensorStringCacheLookupsTest, TextsAreCutIntoColumnsExactly ) {
    struct {
        char const* name;
        std::string text;
        std::string delimiter;
        bool ignoreCase;
        std::vector<std::string> columns;
    } const cases[] = {
        { "empty middle value", "a,b,,d", ",", false, { "a", "b", "", "d" } },
        // One byte: every occurrence separates, at the ends too.
        { "one byte at the ends", ",a,", ",", false, { "", "a", "" } },
        { "letter, exact case", "xAy", "a", false, { "xAy" } },
        { "letter, either case", "xAy", "a", true, { "x", "y" } },
        // Two bytes: no final empty piece after a trailing delimiter.
        { "two bars", "v1||v2||", "||", false, { "v1", "v2" } },
        { "one bar", "v1||v2||", "|", false, { "v1", "", "v2", "", "" } },
        // Matches do not overlap: the third bar starts the second value.
        { "three bars at two", "v1|||v2", "||", false, { "v1", "|v2" } },
        { "two letters, exact case", "aXYbxyc", "xy", false, { "aXYb", "c" } },
        { "two letters, either case", "aXYbxyc", "xy", true, { "a", "b", "c" } },
        { "no delimiter", "a,b", "", false, { "a,b" } },
        { "no match", "abc", "::", false, { "abc" } },
        { "empty text", "", ",", false, {} },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        auto const cache = MemoryCache();
        Add( *cache, { c.text } );
        std::uint64_t const bytes = cache->GetLoadedStringBytes();
        for ( unsigned column = 0; column <= c.columns.size(); ++column ) {
            SCOPED_TRACE( column );
            std::string const expected = column < c.columns.size() ? c.columns[column] : "";
            EXPECT_EQ( cache->GetDelimitedString( H( c.text ), 0, c.delimiter, column, c.ignoreCase ),
                       expected );
            EXPECT_EQ( cache->GetEscapedDelimitedString( H( c.text ), 0, c.delimiter, column,
                                                         c.ignoreCase ),
                       expected );
        }
        // The plain cut counts once more the text, however many columns are read; an empty
        // text is never cut.
        EXPECT_EQ( cache->GetLoadedStringBytes(), bytes + c.text.size() );
    }
}

TEST_F( PerSensorStringCacheLookupsTest, EscapedColumnsAreCutOnTheRawTextAndAddNoBytes ) {
    std::string const text = "a<b&c'd";
    auto const cache = MemoryCache();
    Add( *cache, { text } );
    std::uint64_t const bytes = cache->GetLoadedStringBytes();
    EXPECT_EQ( cache->GetEscapedDelimitedString( H( text ), 0, "&", 0, false ), "a&lt;b" );
    EXPECT_EQ( cache->GetEscapedDelimitedString( H( text ), 0, "&", 1, false ), "c&#039;d" );
    EXPECT_EQ( cache->GetLoadedStringBytes(), bytes );
    EXPECT_EQ( cache->GetDelimitedString( H( text ), 0, "&", 0, false ), "a<b" );
    EXPECT_EQ( cache->GetLoadedStringBytes(), bytes + text.size() );
    // Another mode is another cut.
    EXPECT_EQ( cache->GetDelimitedString( H( text ), 0, "&", 1, true ), "c'd" );
    EXPECT_EQ( cache->GetLoadedStringBytes(), bytes + 2 * text.size() );
    EXPECT_EQ( cache->GetEscapedStringFromHash( H( text ), 0 ), "a&lt;b&amp;c&#039;d" );
    // The record's own estimate counts the escaped cut too, which the loaded bytes leave out.
    EXPECT_EQ( cache->GetStringSize(),
               cache->GetLoadedStringBytes() - 316 + std::string( "a&lt;b&amp;c&#039;d" ).size() );
}

TEST_F( PerSensorStringCacheLookupsTest, ColumnsFilterConvertAndOrder ) {
    auto const cache = MemoryCache();
    Add( *cache, { "alpha,10", "beta,9", "gamma" } );
    std::function<double( std::string const&, bool )> convert = []( std::string const& text,
                                                                     bool flag ) {
        return text.empty() ? -1.0 : std::stod( text ) + ( flag ? 0.5 : 0.0 );
    };
    EXPECT_EQ( cache->GetDoubleFromDelimitedString( H( "alpha,10" ), 0, ",", 1, false, convert, true ),
               10.5 );
    EXPECT_EQ( cache->GetDoubleFromDelimitedString( H( "gamma" ), 0, ",", 1, false, convert, false ),
               -1.0 );
    EXPECT_TRUE( cache->DelimitedStringPassesFilter( Equals( "9" ), H( "beta,9" ), 0, ",", 1, false ) );
    EXPECT_FALSE( cache->DelimitedStringPassesFilter( Equals( "9" ), H( "beta,9" ), 0, ",", 0, false ) );

    std::function<bool( std::string const&, std::string const& )> numeric =
        []( std::string const& a, std::string const& b ) { return std::stod( a ) < std::stod( b ); };
    EXPECT_TRUE( cache->CompareDelimitedStrings( H( "beta,9" ), 0, H( "alpha,10" ), 0, ",", 1,
                                                 false, numeric ) );
    EXPECT_FALSE( cache->CompareDelimitedStrings( H( "alpha,10" ), 0, H( "beta,9" ), 0, ",", 1,
                                                  false, numeric ) );
    std::function<bool( std::string const&, std::string const& )> text =
        []( std::string const& a, std::string const& b ) { return a < b; };
    EXPECT_TRUE( cache->CompareStrings( H( "alpha,10" ), 0, H( "beta,9" ), 0, text ) );
    EXPECT_FALSE( cache->CompareStrings( H( "beta,9" ), 0, H( "alpha,10" ), 0, text ) );

    // The caller's failures reach the caller.
    std::function<bool( std::string const&, std::string const& )> failing =
        []( std::string const&, std::string const& ) -> bool { throw std::runtime_error( "bad" ); };
    EXPECT_THROW( cache->CompareStrings( H( "alpha,10" ), 0, H( "beta,9" ), 0, failing ),
                  std::runtime_error );
    EXPECT_THROW( cache->CompareDelimitedStrings( H( "alpha,10" ), 0, H( "beta,9" ), 0, ",", 1,
                                                  false, failing ),
                  std::runtime_error );
    EXPECT_THROW( cache->GetDoubleFromString( H( "gamma" ), 0, convert, false ), std::invalid_argument );
}

TEST_F( PerSensorStringCacheLookupsTest, SpecialHashesAnswerTheirTextsWithoutTheMap ) {
    struct {
        unsigned hash;
        char const* text;
    } const cases[] = {
        { 0, "[no results]" },
        { 1, "[too many results]" },
        { 2, "[current result unavailable]" },
        { 3, "Verified" },
        { 0x562864DA, "[no results]" },
    };
    std::function<double( std::string const&, bool )> length = []( std::string const& text, bool ) {
        return double( text.size() );
    };
    auto const cache = MemoryCache();
    Add( *cache, { "<b>" } );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( cache->GetStringFromHash( c.hash, 0 ), c.text );
        EXPECT_EQ( cache->GetEscapedStringFromHash( c.hash, 0 ), c.text );
        EXPECT_EQ( cache->GetDelimitedString( c.hash, 0, " ", 2, false ), c.text );
        EXPECT_EQ( cache->GetEscapedDelimitedString( c.hash, 0, " ", 2, false ), c.text );
        EXPECT_TRUE( cache->StringPassesFilter( Equals( c.text ), c.hash, 0 ) );
        EXPECT_TRUE( cache->DelimitedStringPassesFilter( Equals( c.text ), c.hash, 0, " ", 0, false ) );
        EXPECT_FALSE( cache->DelimitedStringPassesFilter( Equals( c.text ), c.hash, 0, " ", 1, false ) );
        EXPECT_EQ( cache->GetDoubleFromString( c.hash, 0, length, false ), double( std::string( c.text ).size() ) );
        EXPECT_EQ( cache->GetDoubleFromDelimitedString( c.hash, 0, " ", 3, false, length, false ),
                   double( std::string( c.text ).size() ) );
    }
    EXPECT_TRUE( Missing( *cache ).empty() );
    EXPECT_EQ( cache->GetEscapedStringFromHash( H( "<b>" ), 0 ), "&lt;b&gt;" );

    // IsError has no special step: hash 0 is not in the map, so it is an error, and missing.
    EXPECT_TRUE( cache->IsError( 0, 0 ) );
    EXPECT_EQ( Missing( *cache ), std::vector<unsigned>{ 0 } );

    // Special answers sort first, by their hashes.
    std::function<bool( std::string const&, std::string const& )> less =
        []( std::string const& a, std::string const& b ) { return a < b; };
    std::function<bool( std::string const&, std::string const& )> never =
        []( std::string const&, std::string const& ) -> bool { throw std::logic_error( "called" ); };
    struct {
        unsigned a;
        unsigned b;
        bool less;
    } const orders[] = {
        { 1, 3, true }, { 3, 1, false }, { 2, 2, false }, { 3, H( "<b>" ), true }, { H( "<b>" ), 0, false },
        // A special answer sorts before a missing one too.
        { 0x562864DA, 12345, true },
    };
    for ( auto const& o : orders ) {
        SCOPED_TRACE( std::to_string( o.a ) + " < " + std::to_string( o.b ) );
        EXPECT_EQ( cache->CompareStrings( o.a, 0, o.b, 0, never ), o.less );
        EXPECT_EQ( cache->CompareDelimitedStrings( o.a, 0, o.b, 0, ",", 1, false, never ), o.less );
    }
}

TEST_F( PerSensorStringCacheLookupsTest, AMissInALoadedCacheIsNotedAndAnsweredWithoutALoad ) {
    // The cache was loaded before the file held the text: a miss does not read the file again.
    auto const cache = FileCache();
    cache->LoadIfNeeded();
    ASSERT_TRUE( cache->IsLoaded() );
    SaveFile( { "in the file" } );
    unsigned const hash = H( "in the file" );
    std::function<double( std::string const&, bool )> convert = []( std::string const&, bool ) {
        return 1.0;
    };
    std::string const rcu = "[results currently unavailable]";

    EXPECT_THROW( cache->GetStringFromHash( hash, 0 ), HashNotFound );
    EXPECT_EQ( cache->GetEscapedStringFromHash( hash, 0 ), rcu );
    EXPECT_TRUE( cache->StringPassesFilter( Equals( rcu ), hash, 0 ) );
    EXPECT_FALSE( cache->StringPassesFilter( Equals( "in the file" ), hash, 0 ) );
    EXPECT_THROW( cache->GetDoubleFromString( hash, 0, convert, false ), HashNotFound );
    EXPECT_TRUE( cache->IsError( hash, 0 ) );
    EXPECT_THROW( cache->GetDelimitedString( hash, 0, ",", 0, false ), HashNotFound );
    EXPECT_EQ( cache->GetEscapedDelimitedString( hash, 0, ",", 0, false ), rcu );
    EXPECT_TRUE( cache->DelimitedStringPassesFilter( Equals( rcu ), hash, 0, ",", 0, false ) );
    EXPECT_FALSE( cache->DelimitedStringPassesFilter( Equals( rcu ), hash, 0, ",", 1, false ) );
    EXPECT_THROW( cache->GetDoubleFromDelimitedString( hash, 0, ",", 0, false, convert, false ),
                  HashNotFound );
    EXPECT_EQ( Missing( *cache ), std::vector<unsigned>{ hash } );
    EXPECT_EQ( cache->GetLoadedStringCount(), 0u );

    // The comparisons note nothing: a missing answer sorts before a present one.
    Add( *cache, { "here" } );
    std::function<bool( std::string const&, std::string const& )> less =
        []( std::string const& a, std::string const& b ) { return a < b; };
    struct {
        unsigned a;
        unsigned b;
        bool less;
    } const orders[] = {
        { 100, H( "here" ), true },
        { H( "here" ), 100, false },
        { 100, 101, false },
    };
    for ( auto const& o : orders ) {
        EXPECT_EQ( cache->CompareStrings( o.a, 0, o.b, 0, less ), o.less );
        EXPECT_EQ( cache->CompareDelimitedStrings( o.a, 0, o.b, 0, ",", 0, false, less ), o.less );
    }
    EXPECT_EQ( Missing( *cache ), std::vector<unsigned>{ hash } );
}

TEST_F( PerSensorStringCacheLookupsTest, AMissInAnUnloadedCacheLoadsItOnceAndFindsTheFilesText ) {
    SaveFile( { "b,2", "a,1" } );
    unsigned const a = H( "a,1" );
    unsigned const b = H( "b,2" );
    std::function<double( std::string const&, bool )> convert = []( std::string const& text, bool ) {
        return std::stod( text );
    };
    std::function<bool( std::string const&, std::string const& )> less =
        []( std::string const& x, std::string const& y ) { return x < y; };
    struct {
        char const* name;
        std::function<std::string( PerSensorStringCache& )> read;
        std::string expected;
    } const cases[] = {
        { "text", [&]( PerSensorStringCache& c ) { return c.GetStringFromHash( a, 0 ); }, "a,1" },
        { "escaped", [&]( PerSensorStringCache& c ) { return c.GetEscapedStringFromHash( a, 0 ); },
          "a,1" },
        { "filter",
          [&]( PerSensorStringCache& c ) {
              return std::to_string( c.StringPassesFilter( Equals( "a,1" ), a, 0 ) );
          },
          "1" },
        { "column", [&]( PerSensorStringCache& c ) { return c.GetDelimitedString( b, 0, ",", 1, false ); },
          "2" },
        { "number",
          [&]( PerSensorStringCache& c ) {
              return std::to_string( c.GetDoubleFromDelimitedString( b, 0, ",", 1, false, convert, false ) );
          },
          std::to_string( 2.0 ) },
        // The loaded records have no cuts yet: they are cut, then compared.
        { "column order",
          [&]( PerSensorStringCache& c ) {
              return std::to_string( c.CompareDelimitedStrings( a, 0, b, 0, ",", 1, false, less ) );
          },
          "1" },
        { "order",
          [&]( PerSensorStringCache& c ) { return std::to_string( c.CompareStrings( b, 0, a, 0, less ) ); },
          "0" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        auto const cache = FileCache();
        EXPECT_EQ( c.read( *cache ), c.expected );
        EXPECT_TRUE( cache->IsLoaded() );
        EXPECT_TRUE( Missing( *cache ).empty() );
    }

    // IsError never loads: it asks for a load and answers true.
    auto const cache = FileCache();
    EXPECT_TRUE( cache->IsError( a, 0 ) );
    EXPECT_FALSE( cache->IsLoaded() );
    EXPECT_TRUE( cache->GetSettingsForTesting().loadRequest );
    cache->DoRefresh();
    EXPECT_FALSE( cache->IsError( a, 0 ) );

    // A hash the file does not hold either is missing after the one load.
    auto const other = FileCache();
    EXPECT_THROW( other->GetStringFromHash( 404, 0 ), HashNotFound );
    EXPECT_TRUE( other->IsLoaded() );
    EXPECT_EQ( Missing( *other ), std::vector<unsigned>{ 404 } );
}

TEST_F( PerSensorStringCacheLookupsTest, ACollidedHashGivesEachComputerItsTextAndNotesUnresolvedOnes ) {
    auto const cache = CollidedCache();
    std::string const error = "[hash collision detected]";
    struct {
        unsigned computer;
        char const* text;
        char const* column;
        bool isError;
    } const cases[] = {
        // Computer 0 is never noted.
        { 0, "[hash collision detected]", "[hash collision detected]", true },
        { 7, "[hash collision detected]", "[hash collision detected]", true },
        { 8, "first,1", "1", false },
        { 9, "second,2", "2", true },
    };
    CapturedLog log;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.computer );
        EXPECT_EQ( cache->GetStringFromHash( 77, c.computer ), c.text );
        EXPECT_EQ( cache->GetEscapedStringFromHash( 77, c.computer ), c.text );
        EXPECT_EQ( cache->GetDelimitedString( 77, c.computer, ",", 1, false ), c.column );
        EXPECT_EQ( cache->GetEscapedDelimitedString( 77, c.computer, ",", 1, false ), c.column );
        EXPECT_EQ( cache->IsError( 77, c.computer ), c.isError );
        EXPECT_TRUE( cache->StringPassesFilter( Equals( c.text ), 77, c.computer ) );
    }
    EXPECT_TRUE( log.Contains( "Notice Hash collision=77 cid=7 What=5151" ) ) << log.AllText();
    EXPECT_FALSE( log.Contains( "cid=0 " ) );
    EXPECT_FALSE( log.Contains( "cid=8 " ) );
    // The comparisons note no collisions.
    std::function<bool( std::string const&, std::string const& )> less =
        []( std::string const& a, std::string const& b ) { return a < b; };
    EXPECT_TRUE( cache->CompareStrings( 77, 8, 77, 9, less ) );
    EXPECT_TRUE( cache->CompareDelimitedStrings( 77, 9, 77, 6, ",", 1, false, less ) );
    EXPECT_FALSE( log.Contains( "cid=6 " ) );

    EXPECT_TRUE( HandOut( *cache ).empty() );
    Seconds( 30 );
    EXPECT_EQ( HandOut( *cache ), ( std::map<unsigned, std::set<unsigned>>{ { 77, { 7 } } } ) );

    // An unloaded cache asks for a load instead of noting.
    auto const file = FileCache();
    file->NoticeHashCollision( 77, 7 );
    EXPECT_TRUE( file->GetSettingsForTesting().loadRequest );
    file->LoadIfNeeded();
    m_clock.SleepFor( TimeDifference( 3600.0 ) );
    EXPECT_TRUE( HandOut( *file ).empty() );
}

TEST_F( PerSensorStringCacheLookupsTest, CollidingTextsFollowTheSensorsCaseRules ) {
    struct {
        char const* name;
        bool ignoreCase;
        char const* reported;
        bool collision;
    } const cases[] = {
        { "same text", false, "Mixed Case", false },
        { "other case", false, "mixed case", true },
        { "other case, sensor ignores case", true, "MIXED CASE", false },
        { "other text, sensor ignores case", true, "Mixed Cases", true },
        { "same length, sensor ignores case", true, "Mixed Cast", true },
        { "empty", false, "", true },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        auto const cache = MemoryCache();
        cache->SetSettings( 600, 600, false, 0, 0, false, 0, 10000, false, LookupSensor( c.ignoreCase ) );
        Add( *cache, { "Mixed Case" } );
        std::string const reported = c.reported;
        auto const bytes = reinterpret_cast<unsigned char const*>( reported.data() );
        Range<unsigned char const*> const text( bytes, bytes + reported.size() );
        EXPECT_EQ( cache->IsHashCollision( H( "Mixed Case" ), text ), c.collision );
        EXPECT_FALSE( cache->IsHashCollision( 404, text ) );
    }

    // Only the first colliding text stays, and a collided hash is no new collision.
    auto const cache = CollidedCache();
    cache->SetHashCollisionString( 77, "third", false );
    EXPECT_EQ( cache->GetCollidingStrings( 77 ), std::make_pair( std::string( "first,1" ), std::string( "second,2" ) ) );
    std::string const third = "third";
    auto const bytes = reinterpret_cast<unsigned char const*>( third.data() );
    EXPECT_FALSE( cache->IsHashCollision( 77, Range<unsigned char const*>( bytes, bytes + 5 ) ) );
    EXPECT_EQ( cache->GetCollidingStrings( 0 ), std::make_pair( std::string(), std::string() ) );
    // A resolution for a hash the cache does not hold notes it as missing.
    cache->ResolveHashCollision( 404, 1, true );
    EXPECT_EQ( Missing( *cache ), std::vector<unsigned>{ 404 } );
}

TEST_F( PerSensorStringCacheLookupsTest, CollisionCheckingFollowsTheThresholdAndTheForcingSettings ) {
    SettingsCache settings( m_threads );
    ScopedGlobalSettingsCacheRegistration registration( settings );
    auto const set = [&]( std::string const& name, double value ) {
        settings.SetSetting( SystemSetting::NumericSetting( name, value, Potential<double>() ), 0, false );
    };
    std::string const what = std::to_string( LookupWhat );
    struct {
        char const* name;
        unsigned strings;
        bool detection;
        unsigned forceOn;
        unsigned forceOff;
        bool on;
    } const cases[] = {
        { "above the threshold", 4, true, 0, 0, true },
        { "at the threshold", 3, true, 0, 0, false },
        { "detection off", 4, false, 0, 0, false },
        { "forced on, one string", 1, false, 1, 0, true },
        { "forced off", 4, true, 0, 1, false },
        { "forced both", 1, false, 1, 1, true },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        set( "force_collision_check_on_" + what, c.forceOn );
        set( "force_collision_check_off_" + what, c.forceOff );
        auto const cache = MemoryCache();
        cache->SetSettings( 600, 600, false, 0, 0, false, 0, 3, c.detection, LookupSensor( false ) );
        std::vector<std::string> texts;
        for ( unsigned i = 0; i < c.strings; ++i ) {
            texts.push_back( "text " + std::to_string( i ) );
        }
        Add( *cache, texts );
        EXPECT_EQ( cache->IsCollisionCheckingOn(), c.on );
    }

    // Not loaded, the file's count decides.
    set( "force_collision_check_on_" + what, 0 );
    set( "force_collision_check_off_" + what, 0 );
    SaveFile( { "1", "2", "3", "4" } );
    auto const cache = FileCache();
    cache->SetSettings( 600, 600, false, 0, 0, false, 0, 3, true, LookupSensor( false ) );
    EXPECT_FALSE( cache->IsLoaded() );
    EXPECT_TRUE( cache->IsCollisionCheckingOn() );
    cache->SetSettings( 600, 600, false, 0, 0, false, 0, 4, true, LookupSensor( false ) );
    EXPECT_FALSE( cache->IsCollisionCheckingOn() );
}

TEST_F( PerSensorStringCacheLookupsTest, CollisionsAreHandedOutOnTheirRetrySchedule ) {
    auto const cache = CollidedCache();
    cache->GetStringFromHash( 77, 100 );
    // The first notice waits for the initial pause.
    EXPECT_TRUE( HandOut( *cache ).empty() );
    Seconds( 29 );
    cache->GetStringFromHash( 77, 101 );
    EXPECT_TRUE( HandOut( *cache ).empty() );
    Seconds( 1 );
    // Computers noticed between hand-outs come together.
    EXPECT_EQ( HandOut( *cache ), ( std::map<unsigned, std::set<unsigned>>{ { 77, { 100, 101 } } } ) );
    EXPECT_TRUE( HandOut( *cache ).empty() );

    // Then at least the minimum, doubling up to the maximum.
    unsigned const intervals[] = { 600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 86400, 86400 };
    for ( unsigned const interval : intervals ) {
        SCOPED_TRACE( interval );
        cache->GetStringFromHash( 77, 102 );
        Seconds( interval - 1 );
        EXPECT_TRUE( HandOut( *cache ).empty() );
        Seconds( 1 );
        EXPECT_EQ( HandOut( *cache ), ( std::map<unsigned, std::set<unsigned>>{ { 77, { 102 } } } ) );
    }

    // A computer resolved while it waited is not asked about.
    cache->GetStringFromHash( 77, 103 );
    cache->GetStringFromHash( 77, 104 );
    cache->ResolveHashCollision( 77, 103, true );
    EXPECT_TRUE( HandOut( *cache ).empty() );
    Seconds( 86400 );
    EXPECT_EQ( HandOut( *cache ), ( std::map<unsigned, std::set<unsigned>>{ { 77, { 104 } } } ) );
}

TEST_F( PerSensorStringCacheLookupsTest, AScheduleGoesWithItsCollidedRecord ) {
    {
        auto const cache = FileCache();
        cache->LoadIfNeeded();
        AddCollided( *cache );
        cache->SaveIfDirty( 0 );
    }
    auto const cache = FileCache();
    cache->GetStringFromHash( 77, 5 );
    HandOut( *cache );
    Seconds( 30 );
    EXPECT_EQ( HandOut( *cache ).size(), 1u );
    EXPECT_EQ( cache->CollisionScheduleSizeForTesting(), 1u );

    // Unloaded, the hash holds no record: its schedule goes at the next hand-out, and after the
    // reload the collision starts over with the initial pause.
    Seconds( 600 );
    cache->Unload();
    EXPECT_TRUE( HandOut( *cache ).empty() );
    EXPECT_EQ( cache->CollisionScheduleSizeForTesting(), 0u );
    cache->GetStringFromHash( 77, 5 );
    EXPECT_TRUE( HandOut( *cache ).empty() );
    Seconds( 30 );
    EXPECT_EQ( HandOut( *cache ).size(), 1u );

    // A hash re-pointed at the sensor's error record has no collision left.
    cache->GetStringFromHash( 77, 6 );
    cache->AddGenericError( 77, 0 );
    cache->DoFlushAndSwap();
    Seconds( 86400 );
    EXPECT_TRUE( HandOut( *cache ).empty() );
    EXPECT_EQ( cache->CollisionScheduleSizeForTesting(), 0u );
}

TEST_F( PerSensorStringCacheLookupsTest, LoadFiguresRoundEachTotalToWholeMegabytes ) {
    struct {
        std::size_t pendingRowBytes;
        unsigned megabytes;
    } const cases[] = {
        { 524287, 0 },
        { 524288, 1 },
        { 786432, 1 },
        { 1572864, 2 },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.pendingRowBytes );
        auto const cache = MemoryCache();
        StringRow row;
        // Each queued row counts its text and 24 bytes.
        row.text = std::string( c.pendingRowBytes - 24, 'x' );
        row.how = 1000;
        cache->AddString( row );
        EXPECT_EQ( cache->GetLoadedStringMB(), c.megabytes );
        EXPECT_EQ( cache->GetLoadedStringCount(), 1u );
    }
}

TEST_F( PerSensorStringCacheLookupsTest, DiagnosticsNameTheSensorAndShowItsFigures ) {
    SaveFile( { "one", "two", "three" } );
    auto const cache = FileCache();
    cache->LoadIfNeeded();
    cache->SetSettings( 600, 600, false, 100, 0, false, 86400, 10000, false, LookupSensor( false ) );
    Seconds( 180 );
    std::string const key = "Sensor 5151";
    std::string const bytes = std::to_string( cache->GetLoadedStringBytes() );
    std::string const ms = std::to_string( cache->GetLastFlushDurationMS() );
    struct {
        unsigned verbosity;
        unsigned defaultMax;
        char const* suffix;
        std::string value;
    } const cases[] = {
        { 0, 100, " Refresh Time/String Count", ms + " / 3" },
        { 69, 50, " Refresh Time/String Count/String Cap", ms + " / 3 / 100" },
        { 70, 100, " Refresh Time/String Count/String Size", ms + " / 3 / 0MB (3/" + bytes + ")" },
        { 70, 50, " Refresh Time/String Count/String Cap/String Size",
          ms + " / 3 / 100 / 0MB (3/" + bytes + ")" },
    };
    std::ifstream file( cache->GetFilePath(), std::ios::binary | std::ios::ate );
    std::string const fileSize = std::to_string( static_cast<long>( file.tellg() ) );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.suffix );
        ServerDiagnosticData data( "Strings", c.verbosity );
        cache->GetDiagnostics( data, c.defaultMax );
        std::vector<std::pair<std::string, std::string>> const expected = {
            { key + " CacheSize", fileSize },
            { key + " LastLoad/LastUnload/UnloadAfterMinutes", "3/0/1440" },
            { key + " LastUsedMinutes", "3" },
            { key + " Name", "Lookups" },
            { key + c.suffix, c.value },
        };
        EXPECT_EQ( data.Entries(), expected );
    }

    // Unloaded, without a file and without a name set: the flag instead, and no size.
    auto const memory = NewPerSensorStringCache( m_threads, Folder() + "/none", m_clock, LookupWhat );
    ServerDiagnosticData data( "Strings", 0 );
    memory->GetDiagnostics( data, 0 );
    EXPECT_EQ( data.Entries(), ( std::vector<std::pair<std::string, std::string>>{
                                   { key + " LastLoad/LastUnload/UnloadAfterMinutes", "0/0/1440" },
                                   { key + " LastUsedMinutes", "0" },
                                   { key + " LoadedFlag", "0" },
                                   { key + " Refresh Time/String Count", "0 / 0" } } ) );
}

TEST_F( PerSensorStringCacheLookupsTest, TheSensorNameComesFromTheSettingsOrFromItsOwnText ) {
    auto const cache = NewPerSensorStringCache( m_threads, "", m_clock, H( "Named By Text" ) );
    EXPECT_EQ( cache->GetSensorName(), "" );
    StringRow row;
    row.text = "Named By Text";
    row.how = H( row.text );
    cache->AddString( row );
    cache->DoFlushAndSwap();
    EXPECT_EQ( cache->GetSensorName(), "Named By Text" );
    // Set once: the settings' name comes too late.
    cache->SetSettings( 600, 600, false, 0, 0, false, 0, 10000, false, LookupSensor( false ) );
    EXPECT_EQ( cache->GetSensorName(), "Named By Text" );
}

TEST_F( PerSensorStringCacheLookupsTest, EightReadersLoseNothingWhileFlushesSwapTheMap ) {
    auto const cache = MemoryCache();
    std::vector<std::string> held;
    for ( int i = 0; i < 200; ++i ) {
        held.push_back( "held " + std::to_string( i ) + ",column" );
    }
    Add( *cache, held );
    std::atomic<int> reading{ 8 };
    std::atomic<int> failures{ 0 };
    Owned<Thread*, DisposeByDeleting> writer = m_threads.NewThread( [&] {
        for ( int i = 0; reading.load() != 0; ++i ) {
            StringRow row;
            row.text = "new " + std::to_string( i );
            row.how = H( row.text );
            cache->AddString( row );
            cache->DoFlushAndSwap();
        }
    } );
    std::vector<Owned<Thread*, DisposeByDeleting>> readers;
    for ( int t = 0; t < 8; ++t ) {
        readers.push_back( m_threads.NewThread( [&, t] {
            std::function<bool( std::string const&, std::string const& )> less =
                []( std::string const& a, std::string const& b ) { return a < b; };
            for ( int round = 0; round < 20; ++round ) {
                for ( std::size_t i = 0; i < held.size(); ++i ) {
                    std::string const& text = held[i];
                    // Each round a new delimiter, so readers cut records while others read them.
                    std::string const delimiter = std::string( 1, char( 'a' + round ) ) + ",";
                    bool const ok =
                        cache->GetStringFromHash( H( text ), unsigned( t ) ) == text &&
                        cache->GetDelimitedString( H( text ), 0, ",", 1, false ) == "column" &&
                        !cache->GetEscapedDelimitedString( H( text ), 0, delimiter, 0, t % 2 == 0 ).empty() &&
                        !cache->IsError( H( text ), 0 ) &&
                        cache->CompareDelimitedStrings( H( held[0] ), 0, H( text ), 0, delimiter, 0, true, less ) ==
                            ( held[0] < text );
                    if ( !ok ) {
                        failures.fetch_add( 1 );
                    }
                }
            }
            reading.fetch_sub( 1 );
        } ) );
    }
    readers.clear();
    writer.Reset();
    EXPECT_EQ( failures.load(), 0 );
    EXPECT_TRUE( Missing( *cache ).empty() );
    cache->DoFlushAndSwap();
    EXPECT_GE( cache->GetLoadedStringCount(), 200u );
}
