// URLMapDatabaseTest.cpp - URL mappings and errors: the rules for which answer wins, lookups by
// either hash form, the cache, purging, the row bound, accepting chunks and migration.

#include "Messages/URLMapDatabase.h"

#include <fstream>
#include <limits>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Config/SQLiteStatement.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Download/URLHashCreator.h"
#include "Foundation/ContainerFormats.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "MessageTestSupport.h"
#include "Runtime/SimulatedClock.h"
#include "SigningKey.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

using Hash = std::vector<unsigned char>;

DownloadIdentifier Identifier( std::string const& name ) {
    return DownloadIdentifier( name, "SHA-512", DownloadChunkID( AsOctets( name + "-root" ) ),
                               { 100 } );
}

Hash Hash504( std::string const& url ) {
    return URLHashCreator::CreateSHA504Hash( AsOctets( url ) );
}

Hash Hash496( std::string const& url ) {
    return URLHashCreator::CreateSHA496Hash( AsOctets( url ) );
}

Range<unsigned char const*> R( Hash const& bytes ) {
    return Range<unsigned char const*>( bytes.data(), bytes.data() + bytes.size() );
}

std::string const kURL = "http://files.example/tool.zip";
AbsoluteTime const kNow( 800000000 );

class URLMapDatabaseTest : public ::testing::Test {
protected:
    URLMapDatabaseTest()
        : m_folder( fs::temp_directory_path() / fs::unique_path( "urlmap-%%%%-%%%%" ) ),
          m_clock( kNow, MonotonicTime( 5000 ) ) {
        fs::create_directories( m_folder );
        m_database = std::make_unique<URLMapDatabase>( m_clock, Path() );
    }

    ~URLMapDatabaseTest() override {
        m_database.reset();
        fs::remove_all( m_folder );
    }

    std::string Path() const { return ( m_folder / "url-maps.db" ).string(); }

    // The text of the DetailedException the call throws, "" when it returns.
    template <typename Call>
    static std::string Refusal( Call call ) {
        try {
            call();
        } catch ( DetailedException const& failure ) {
            return failure.what();
        }
        return "";
    }

    Hash Signed( Hash const& chunkID,
                 std::string const& url,
                 DownloadIdentifier const& id,
                 AbsoluteTime expiration ) {
        Hash buffer( 65536 );
        SplitRange<std::uint8_t*> out =
            SerializeURLChunkWithSig( AllAsArray( buffer ), AllAsArray( chunkID ), url, id,
                                      expiration, m_key.Signer(), ProvidedURLChunkAPIVersions::V2 );
        buffer.resize( out.Fore().size() );
        return buffer;
    }

    static Hash Unsigned( std::string const& url,
                          DownloadIdentifier const& id,
                          AbsoluteTime expiration ) {
        Hash buffer( 65536 );
        SplitRange<std::uint8_t*> out =
            SerializeURLChunkNoSig( AllAsArray( buffer ), url, id, expiration );
        buffer.resize( out.Fore().size() );
        return buffer;
    }

    int Rows( std::string const& table ) {
        SQLiteStatement count( m_database->Database(), "SELECT COUNT(*) FROM " + table );
        count.FetchNext();
        return count.GetColumnAsInt32( 0u );
    }

    fs::path m_folder;
    SimulatedClock m_clock;
    SigningKey m_key;
    std::unique_ptr<URLMapDatabase> m_database;
};

TEST_F( URLMapDatabaseTest, StoreRefusesWhatIsNotAMappingOfTheURL ) {
    Hash longer = Hash504( kURL );
    longer.push_back( 0x77 );
    Hash mismatched = longer;
    mismatched[10] ^= 1;
    Hash const full = Hash504( kURL );
    Hash const shorter( full.begin(), full.begin() + 61 );

    struct {
        Hash hash;
        std::string url;
        DownloadIdentifier id;
        std::string refusal;
    } const cases[] = {
        { Hash504( kURL ), kURL, DownloadIdentifier(), "Cannot store an empty DownloadIdentifier" },
        { Hash504( kURL ), "", Identifier( "a" ), "Cannot store an empty URL" },
        { shorter, kURL, Identifier( "a" ), "Store received a chunk that is not a URLChunk" },
        { mismatched, kURL, Identifier( "a" ),
          "Provided URL Hash does not match the URL inside the ProvidedURLChunk" },
        { Hash496( "http://other.example/" ), kURL, Identifier( "a" ),
          "Provided URL Hash does not match the URL inside the ProvidedURLChunk" },
        { longer, kURL, Identifier( "a" ), "" },  // the first 63 bytes are the URL's hash
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.refusal );
        EXPECT_EQ( c.refusal,
                   Refusal( [&] { m_database->Store( R( c.hash ), c.url, c.id, kNow, {} ); } ) );
    }
    EXPECT_EQ( 1, Rows( "url_maps" ) );
    EXPECT_EQ( "RecordError received a chunk that is not a URLChunk",
               Refusal( [&] { m_database->RecordError( R( longer ), "gone", {} ); } ) );
}

TEST_F( URLMapDatabaseTest, AMappingIsFoundByEitherHashFormAndByURLButNotByItsNeighbours ) {
    Hash const message = { 1, 2, 3 };
    m_database->Store( R( Hash496( kURL ) ), kURL, Identifier( "a" ), kNow + TimeDifference( 60 ),
                       R( message ) );
    m_database->Store( R( Hash504( kURL + "x" ) ), kURL + "x", Identifier( "b" ), kNow, {} );

    SQLiteStatement stored( m_database->Database(),
                            "SELECT url_hash FROM url_maps WHERE url = :url" );
    stored.BindStringParameter( "url", kURL );
    ASSERT_TRUE( stored.FetchNext() );
    EXPECT_EQ( URLHashCreator::CreateSHA504HashString( kURL ), stored.GetColumnAsString( 0u ) );

    for ( Hash const& hash : { Hash496( kURL ), Hash504( kURL ) } ) {
        URLMapDatabase fresh( m_clock, Path() );  // no cache: the database answers
        Potential<URLMapDatabase::Entry> const found = fresh.LookupByHash( R( hash ) );
        ASSERT_TRUE( found.Exists() ) << hash.size();
        EXPECT_EQ( kURL, found.Get().url );
        EXPECT_EQ( Identifier( "a" ), found.Get().identifier );
        EXPECT_EQ( kNow + TimeDifference( 60 ), found.Get().expiration );
        EXPECT_EQ( message, found.Get().signedMessage );
        EXPECT_EQ( MonotonicTime( 5000 ), found.Get().cacheTime );
        EXPECT_TRUE( fresh.IsCached( R( Hash504( kURL ) ) ) );
    }
    EXPECT_EQ( Identifier( "a" ), m_database->LookupByURL( kURL ).Get().identifier );
    EXPECT_EQ( Identifier( "b" ), m_database->LookupByURL( kURL + "x" ).Get().identifier );

    // A hash differing in its last byte, a 126-character text one higher, and a 64-byte ID.
    Hash nearby = Hash504( kURL );
    nearby.back() ^= 1;
    Hash full = Hash504( kURL );
    full.push_back( 0 );
    URLMapDatabase fresh( m_clock, Path() );
    EXPECT_FALSE( fresh.LookupByHash( R( nearby ) ).Exists() );
    EXPECT_FALSE( fresh.LookupByHash( R( full ) ).Exists() );
    EXPECT_FALSE( fresh.LookupByURL( "http://files.example/" ).Exists() );
}

TEST_F( URLMapDatabaseTest, ManyHashesAtOnceAnswerAsOneAtATime ) {
    Hash const message = { 7, 7 };
    m_database->Store( R( Hash496( kURL ) ), kURL, Identifier( "a" ), kNow, R( message ) );
    m_database->Store( R( Hash504( kURL + "e" ) ), kURL + "e", Identifier( "e" ), kNow, {} );
    m_database->RecordError( R( Hash504( kURL + "e" ) ), "404", {} );  // hides its mapping
    m_database->RecordError( R( Hash504( kURL + "only" ) ), "500", {} );
    m_database->Store( R( Hash504( kURL + "old" ) ), kURL + "old", Identifier( "o" ),
                       kNow - TimeDifference( 7200 ), {} );  // past the grace period
    m_database->Store( R( Hash504( kURL + "c" ) ), kURL + "c", Identifier( "c" ), kNow, {} );
    Hash nearby = Hash504( kURL );
    nearby.back() ^= 1;
    std::vector<Hash> hashes = {
        Hash504( kURL ),        Hash496( kURL ),        Hash504( kURL + "e" ),
        Hash504( kURL + "only" ), Hash504( kURL + "old" ), Hash504( kURL + "none" ),
        nearby,                 Hash(),                 Hash504( kURL + "c" ),
        Hash504( kURL ),  // asked twice
    };
    // More than one statement's worth: the cases come in both.
    for ( int i = 0; i < 600; ++i ) {
        hashes.push_back( Hash504( kURL + "?" + std::to_string( i ) ) );
    }
    for ( std::size_t i = 0; i < 10; ++i ) {
        hashes.push_back( hashes[i] );
    }
    for ( int i = 0; i < 40; ++i ) {
        std::string const other = "http://elsewhere.example/" + std::to_string( i );
        m_database->Store( R( Hash504( other ) ), other, Identifier( other ), kNow, {} );
    }
    // Fewer hashes than rows are looked for, more are matched against the tables read whole.
    for ( std::size_t const count : { std::size_t( 10 ), hashes.size() } ) {
        SCOPED_TRACE( count );
        std::vector<Hash> const some( hashes.begin(), hashes.begin() + long( count ) );
        URLMapDatabase batch( m_clock, Path() );
        // A mapping in the cache answers from it, even once gone from the file.
        ASSERT_TRUE( batch.LookupByURL( kURL + "c" ).Exists() );
        SQLiteStatement( m_database->Database(), "DELETE FROM url_maps WHERE url LIKE '%c'" )
            .Execute();
        std::vector<Potential<URLMapDatabase::Entry>> const found = batch.LookupByHashes( some );
        ASSERT_EQ( some.size(), found.size() );
        URLMapDatabase single( m_clock, Path() );
        ASSERT_TRUE( single.LookupByURL( kURL + "c" ).Exists() == false );
        for ( std::size_t i = 0; i < some.size(); ++i ) {
            SCOPED_TRACE( i );
            Potential<URLMapDatabase::Entry> const one = some[i] == Hash504( kURL + "c" )
                                                             ? batch.LookupByHash( R( some[i] ) )
                                                             : single.LookupByHash( R( some[i] ) );
            ASSERT_EQ( one.Exists(), found[i].Exists() );
            if ( one.Exists() ) {
                EXPECT_EQ( one.Get(), found[i].Get() );
                EXPECT_EQ( one.Get().rowId, found[i].Get().rowId );
                EXPECT_EQ( one.Get().signedMessage, found[i].Get().signedMessage );
                EXPECT_EQ( one.Get().errorText, found[i].Get().errorText );
                EXPECT_EQ( one.Get().errorTime, found[i].Get().errorTime );
            }
        }
        EXPECT_TRUE( found[0].Exists() && found[1].Exists() && found[2].Exists() &&
                     found[3].Exists() && found[8].Exists() );
        EXPECT_EQ( "404", found[2].Get().errorText );
        EXPECT_TRUE( batch.IsCached( R( Hash504( kURL ) ) ) );  // mappings read are cached
        EXPECT_FALSE( batch.IsCached( R( Hash504( kURL + "e" ) ) ) );
        // Restored for the next round.
        m_database->Store( R( Hash504( kURL + "c" ) ), kURL + "c", Identifier( "c" ), kNow, {} );
    }
    URLMapDatabase batch( m_clock, Path() );
    EXPECT_TRUE( batch.LookupByHashes( {} ).empty() );
}

TEST_F( URLMapDatabaseTest, ASignedMappingIsNeverReplacedByAnUnsignedOne ) {
    Hash const message = { 9 };
    m_database->Store( R( Hash504( kURL ) ), kURL, Identifier( "a" ), kNow, {} );
    m_database->Store( R( Hash504( kURL ) ), kURL, Identifier( "b" ), kNow, {} );
    EXPECT_EQ( Identifier( "b" ), m_database->LookupByURL( kURL ).Get().identifier );

    m_database->Store( R( Hash496( kURL ) ), kURL, Identifier( "c" ), kNow, R( message ) );
    EXPECT_EQ( Identifier( "c" ), m_database->LookupByURL( kURL ).Get().identifier );  // cached

    CapturedLog log;
    m_database->Store( R( Hash504( kURL ) ), kURL, Identifier( "d" ), kNow, {} );
    EXPECT_TRUE( log.Contains(
        "Ignoring unsigned ProvidedURLChunk message since a signed one already is set" ) );
    EXPECT_EQ( Identifier( "c" ),
               URLMapDatabase( m_clock, Path() ).LookupByURL( kURL ).Get().identifier );
    m_database->RecordError( R( Hash504( kURL ) ), "gone", {} );
    EXPECT_TRUE( log.Contains(
        "Ignoring unsigned ProvidedURLChunk error message since a signed one already is set" ) );
    EXPECT_EQ( 0, Rows( "url_map_errors" ) );
}

TEST_F( URLMapDatabaseTest, AnErrorHidesTheMappingUntilTheURLIsStoredAgain ) {
    m_database->Store( R( Hash504( kURL ) ), kURL, Identifier( "a" ), kNow, {} );
    ASSERT_TRUE( m_database->IsCached( R( Hash496( kURL ) ) ) == false );
    m_database->LookupByURL( kURL );
    m_database->RecordError( R( Hash496( kURL ) ), "404", {} );
    EXPECT_FALSE( m_database->IsCached( R( Hash496( kURL ) ) ) );
    EXPECT_EQ( 1, Rows( "url_maps" ) );

    Potential<URLMapDatabase::Entry> const error = m_database->LookupByURL( kURL );
    ASSERT_TRUE( error.Exists() );
    EXPECT_EQ( DownloadIdentifier(), error.Get().identifier );
    EXPECT_EQ( "404", error.Get().errorText );
    EXPECT_EQ( kNow, error.Get().errorTime );
    EXPECT_FALSE( m_database->IsCached( R( Hash496( kURL ) ) ) );

    // The same text keeps its first time; another text starts a new one.
    m_clock.SleepFor( TimeDifference( 100 ) );
    m_database->RecordError( R( Hash504( kURL ) ), "404", {} );
    EXPECT_EQ( kNow, m_database->LookupByURL( kURL ).Get().errorTime );
    m_database->RecordError( R( Hash504( kURL ) ), "500", {} );
    EXPECT_EQ( kNow + TimeDifference( 100 ), m_database->LookupByURL( kURL ).Get().errorTime );

    m_database->Store( R( Hash504( kURL ) ), kURL, Identifier( "b" ), kNow, {} );
    EXPECT_EQ( 0, Rows( "url_map_errors" ) );
    EXPECT_EQ( Identifier( "b" ), m_database->LookupByURL( kURL ).Get().identifier );

    m_database->RecordError( R( Hash504( kURL ) ), "500", {} );
    m_database->ClearError( R( Hash504( kURL ) ) );
    EXPECT_EQ( Identifier( "b" ), m_database->LookupByURL( kURL ).Get().identifier );
    m_database->Remove( kURL );
    EXPECT_FALSE( m_database->LookupByURL( kURL ).Exists() );
}

TEST_F( URLMapDatabaseTest, TheCacheOutlivesExpirationUntilPurged ) {
    m_database->cacheLifetime = TimeDifference( 86400 );
    m_database->Store( R( Hash504( kURL ) ), kURL, Identifier( "a" ), kNow + TimeDifference( 10 ),
                       {} );
    m_database->RecordError( R( Hash504( kURL + "e" ) ), "404", {} );
    ASSERT_TRUE( m_database->LookupByURL( kURL ).Exists() );

    m_clock.SleepFor( TimeDifference( 3605 ) );  // expired 3595 s ago: within the grace period
    m_database->Purge();
    EXPECT_TRUE( m_database->IsCached( R( Hash504( kURL ) ) ) );
    EXPECT_EQ( 1, Rows( "url_maps" ) );
    EXPECT_EQ( 0, Rows( "url_map_errors" ) );  // first seen 3605 s ago

    m_clock.SleepFor( TimeDifference( 20 ) );  // now past the grace period: a cached copy stays
    EXPECT_TRUE( m_database->LookupByURL( kURL ).Exists() );
    EXPECT_FALSE( URLMapDatabase( m_clock, Path() ).LookupByURL( kURL ).Exists() );
    m_database->Purge();
    EXPECT_FALSE( m_database->IsCached( R( Hash504( kURL ) ) ) );
    EXPECT_EQ( 0, Rows( "url_maps" ) );

    // A cache lifetime of 0 empties the cache whatever the expirations.
    m_database->Store( R( Hash504( kURL ) ), kURL, Identifier( "a" ),
                       m_clock.Now() + TimeDifference( 86400 ), {} );
    m_database->LookupByURL( kURL );
    m_database->cacheLifetime = TimeDifference( 0 );
    m_database->Purge();
    EXPECT_FALSE( m_database->IsCached( R( Hash504( kURL ) ) ) );
    EXPECT_EQ( 1, Rows( "url_maps" ) );
}

TEST_F( URLMapDatabaseTest, TheRowBoundRemovesTheOldestRowsAndTheirCachedCopies ) {
    m_database->maximumRows = 3;
    for ( int i = 0; i < 5; ++i ) {
        std::string const url = kURL + std::to_string( i );
        m_database->Store( R( Hash504( url ) ), url, Identifier( "a" ), kNow, {} );
        m_database->LookupByURL( url );
        m_database->RecordError( R( Hash504( url + "e" ) ), "404", {} );
    }
    EXPECT_EQ( 3, Rows( "url_maps" ) );
    EXPECT_EQ( 3, Rows( "url_map_errors" ) );
    for ( int i = 0; i < 5; ++i ) {
        std::string const url = kURL + std::to_string( i );
        EXPECT_EQ( i >= 2, m_database->LookupByURL( url ).Exists() ) << i;
        EXPECT_EQ( i >= 2, m_database->LookupByURL( url + "e" ).Exists() ) << i;
    }
    // Rewriting an old row makes it the newest.
    m_database->Store( R( Hash504( kURL + "2" ) ), kURL + "2", Identifier( "b" ), kNow, {} );
    m_database->Store( R( Hash504( kURL + "5" ) ), kURL + "5", Identifier( "a" ), kNow, {} );
    EXPECT_TRUE( m_database->LookupByURL( kURL + "2" ).Exists() );
    EXPECT_FALSE( m_database->LookupByURL( kURL + "3" ).Exists() );

    // Another connection counts the rows it finds.
    URLMapDatabase reopened( m_clock, Path() );
    reopened.maximumRows = 2;
    reopened.Store( R( Hash504( kURL + "6" ) ), kURL + "6", Identifier( "a" ), kNow, {} );
    EXPECT_EQ( 2, Rows( "url_maps" ) );
    EXPECT_TRUE( reopened.LookupByURL( kURL + "5" ).Exists() );
}

TEST_F( URLMapDatabaseTest, AcceptsSignedChunksFromAnyoneAndUnsignedOnesFromTheServerOnly ) {
    AbsoluteTime const later = kNow + TimeDifference( 600 );
    Hash const unsignedChunk = Unsigned( kURL, Identifier( "a" ), later );
    EXPECT_EQ( "Refusing an unsigned ProvidedURLChunk from a peer", Refusal( [&] {
                   m_database->AcceptURLChunk( R( Hash504( kURL ) ), R( unsignedChunk ),
                                               m_key.Public(), URLChunkSource::Peer );
               } ) );
    EXPECT_EQ( 0, Rows( "url_maps" ) );
    m_database->AcceptURLChunk( R( Hash504( kURL ) ), R( unsignedChunk ), m_key.Public(),
                                URLChunkSource::Server );
    EXPECT_EQ( Identifier( "a" ), m_database->LookupByURL( kURL ).Get().identifier );

    // A signed chunk relayed by a peer replaces it and is kept byte for byte.
    Hash const signedChunk = Signed( Hash496( kURL ), kURL, Identifier( "b" ), later );
    m_database->AcceptURLChunk( R( Hash496( kURL ) ), R( signedChunk ), m_key.Public(),
                                URLChunkSource::Peer );
    URLMapDatabase::Entry const entry = m_database->LookupByURL( kURL ).Get();
    EXPECT_EQ( Identifier( "b" ), entry.identifier );
    EXPECT_EQ( signedChunk, entry.signedMessage );

    // A signed chunk under another URL's hash, or by another key, stores nothing.
    std::string const other = "http://other.example/";
    EXPECT_NE( "", Refusal( [&] {
                   m_database->AcceptURLChunk( R( Hash496( other ) ), R( signedChunk ),
                                               m_key.Public(), URLChunkSource::Peer );
               } ) );
    SigningKey stranger;
    Hash const forged = Signed( Hash496( other ), other, Identifier( "c" ), later );
    EXPECT_ANY_THROW( m_database->AcceptURLChunk( R( Hash496( other ) ), R( forged ),
                                                  stranger.Public(), URLChunkSource::Server ) );
    EXPECT_FALSE( m_database->LookupByURL( other ).Exists() );
    // Without a server key nothing signed can be checked.
    Hash const unchecked = Signed( Hash496( other ), other, Identifier( "d" ), later );
    EXPECT_EQ( "No server key to check a signed ProvidedURLChunk", Refusal( [&] {
                   m_database->AcceptURLChunk( R( Hash496( other ) ), R( unchecked ), nullptr,
                                               URLChunkSource::Server );
               } ) );
    EXPECT_FALSE( m_database->LookupByURL( other ).Exists() );

    // An error chunk records the error under its URL's key.
    Hash const error = Signed( Hash496( other ), "not white-listed", DownloadIdentifier(), later );
    m_database->AcceptURLChunk( R( Hash496( other ) ), R( error ), m_key.Public(),
                                URLChunkSource::Peer );
    EXPECT_EQ( "not white-listed", m_database->LookupByURL( other ).Get().errorText );
}

TEST_F( URLMapDatabaseTest, AnExpiredChunkIsRefusedOnlyPastTheGracePeriod ) {
    struct {
        double expiredAgo;
        bool stored;
    } const cases[] = { { 3600, false }, { 1800, true }, { 3599, true } };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.expiredAgo );
        std::string const url = kURL + std::to_string( int( c.expiredAgo ) );
        Hash const chunk =
            Unsigned( url, Identifier( "a" ), kNow - TimeDifference( c.expiredAgo ) );
        std::string const refusal = Refusal( [&] {
            m_database->AcceptURLChunk( R( Hash504( url ) ), R( chunk ), m_key.Public(),
                                        URLChunkSource::Server );
        } );
        EXPECT_EQ( c.stored ? "" : "Cannot store an expired URLChunk.", refusal );
        EXPECT_EQ( c.stored, m_database->LookupByURL( url ).Exists() );
    }
    Hash const chunk = Unsigned( kURL, Identifier( "a" ), kNow + TimeDifference( 60 ) );
    Hash const full = Hash504( kURL );
    Hash const wrongKind( full.begin(), full.begin() + 61 );
    EXPECT_EQ( "Store received a chunk that is not a URLChunk", Refusal( [&] {
                   m_database->AcceptURLChunk( R( wrongKind ), R( chunk ), m_key.Public(),
                                               URLChunkSource::Server );
               } ) );
}

TEST_F( URLMapDatabaseTest, TheRequestedIDChoosesTheFormThatIsServed ) {
    URLMapDatabase::Entry mapping;
    mapping.url = kURL;
    mapping.identifier = Identifier( "a" );
    mapping.expiration = kNow;
    URLMapDatabase::Entry error;
    error.errorText = "404";
    error.errorTime = kNow;

    Hash buffer( 65536 );
    CapturedLog log;
    SplitRange<unsigned char*> out =
        mapping.Serialize( AllAsArray( buffer ), DownloadChunkID( R( Hash496( kURL ) ) ) );
    EXPECT_EQ( 0u, out.Fore().size() );
    EXPECT_TRUE( log.Contains( "Expected a signed ProvidedURLChunk message, but empty!" ) );

    out = mapping.Serialize( AllAsArray( buffer ), DownloadChunkID( R( Hash504( kURL ) ) ) );
    EXPECT_EQ( Unsigned( kURL, Identifier( "a" ), kNow ),
               Hash( out.Fore().begin(), out.Fore().end() ) );
    out = error.Serialize( AllAsArray( buffer ), DownloadChunkID( R( Hash504( kURL ) ) ) );
    EXPECT_EQ( Unsigned( "404", DownloadIdentifier(), kNow ),
               Hash( out.Fore().begin(), out.Fore().end() ) );

    mapping.signedMessage = { 4, 5, 6 };
    out = mapping.Serialize( AllAsArray( buffer ), DownloadChunkID( R( Hash496( kURL ) ) ) );
    EXPECT_EQ( mapping.signedMessage, Hash( out.Fore().begin(), out.Fore().end() ) );
    Hash small( 2 );
    EXPECT_THROW( mapping.Serialize( AllAsArray( small ), DownloadChunkID( R( Hash496( kURL ) ) ) ),
                  OutputRangeTooSmall );
}

TEST_F( URLMapDatabaseTest, ExpirationsAreServedBackAsReceivedFromCacheAndFile ) {
    AbsoluteTime const expirations[] = {
        kNow + TimeDifference( 0.25 ),
        kNow + TimeDifference( 3600.123456789 ),
        AbsoluteTime( 1e300 ),  // beyond 64-bit seconds
        AbsoluteTime( std::numeric_limits<double>::infinity() ),
    };
    for ( AbsoluteTime const expiration : expirations ) {
        SCOPED_TRACE( expiration.Seconds() );
        Hash const sent = Unsigned( kURL, Identifier( "a" ), expiration );
        AbsoluteTime const received = ParseURLChunkNoVerify( R( sent ) ).expiration;
        m_database->AcceptURLChunk( R( Hash504( kURL ) ), R( sent ), nullptr,
                                    URLChunkSource::Server );
        // A fresh database reads the file; its second lookup is answered by its cache.
        URLMapDatabase reopened( m_clock, Path() );
        for ( int pass = 0; pass < 2; ++pass ) {
            Potential<URLMapDatabase::Entry> const found = reopened.LookupByURL( kURL );
            ASSERT_TRUE( found.Exists() );
            EXPECT_EQ( received, found.Get().expiration );
            Hash buffer( 65536 );
            SplitRange<unsigned char*> const out = found.Get().Serialize(
                AllAsArray( buffer ), DownloadChunkID( R( Hash504( kURL ) ) ) );
            EXPECT_EQ( sent, Hash( out.Fore().begin(), out.Fore().end() ) );
        }
    }

    // A row written before the exact column existed keeps its whole seconds.
    m_database->Database().ExecuteStatement( "UPDATE url_maps SET exact_expiration = NULL;" );
    URLMapDatabase reopened( m_clock, Path() );
    Potential<URLMapDatabase::Entry> const found = reopened.LookupByURL( kURL );
    ASSERT_TRUE( found.Exists() );
    EXPECT_EQ( std::numeric_limits<std::int64_t>::max(),
               AbsoluteTime_to_int64_t( found.Get().expiration ) );
}

TEST_F( URLMapDatabaseTest, ALockHeldByAnotherConnectionIsWaitedOutForFiveSeconds ) {
    EXPECT_EQ( 5, m_database->Database().busyTimeout.Seconds() );
    SQLiteDatabase holder( Path() );
    holder.ExecuteStatement( "BEGIN EXCLUSIVE transaction;" );
    SimulatedClock sleeps;
    m_database->Database().SetSleepClockForTesting( sleeps );
    EXPECT_ANY_THROW(
        m_database->Store( R( Hash504( kURL ) ), kURL, Identifier( "a" ), kNow, {} ) );
    EXPECT_NEAR( 5.0, sleeps.NowMonotonic().Seconds(), 0.051 );
    holder.ExecuteStatement( "COMMIT transaction;" );
}

class URLMapMigrationTest : public URLMapDatabaseTest {
protected:
    void WriteOldCache( bool complete ) {
        std::ofstream file( ( m_folder / "UrlMapCache" ).string(), std::ios::binary );
        OutStreamToOStream out( file, MakeStreamVersion( 2017, 5, 25 ) );
        std::vector<std::pair<DownloadChunkID, std::pair<std::string, DownloadIdentifier>>> const
            entries = {
                { DownloadChunkID( R( Hash504( kURL ) ) ), { kURL, Identifier( "a" ) } },
                { DownloadChunkID( R( Hash504( kURL + "e" ) ) ), { "404", DownloadIdentifier() } },
                { DownloadChunkID( R( Hash504( "" + kURL + "bad" ) ) ), { "", Identifier( "b" ) } },
            };
        WriteContainerOpening( out, MultilineContainer(), entries.size() );
        for ( auto const& [id, mapping] : entries ) {
            out.WriteLiteral( "(" );
            out << id;
            out.WriteLiteral( "=>" );
            out.WriteLiteral( "(" );
            out << mapping.first;
            out.WriteLiteral( "=>" );
            out.WriteLiteral( "(" );
            out << mapping.second;
            out.WriteLiteral( "=>" );
            WriteFormatted( out, AbsoluteTimeFormat{ TimeDifference( 1 ) },
                            kNow + TimeDifference( 60 ) );
            out.WriteLiteral( ")" );
            out.WriteLiteral( ")" );
            out.WriteLiteral( ")" );
            out.WriteLineBreak();
        }
        if ( complete ) {
            WriteContainerClosing( out, MultilineContainer() );
        }
    }
};

TEST_F( URLMapMigrationTest, MovesTheOldCacheIntoTheDatabaseAndDeletesIt ) {
    MigrateUrlMapCache( m_folder.string(), *m_database );  // nothing there
    WriteOldCache( true );
    CapturedLog log;
    MigrateUrlMapCache( m_folder.string(), *m_database );
    EXPECT_TRUE( log.Contains( "Migrating UrlMapCache" ) );
    EXPECT_TRUE( log.Contains( "Error migrating UrlMapCache entry: Cannot store an empty URL" ) );
    EXPECT_EQ( Identifier( "a" ), m_database->LookupByURL( kURL ).Get().identifier );
    EXPECT_EQ( kNow + TimeDifference( 60 ), m_database->LookupByURL( kURL ).Get().expiration );
    EXPECT_EQ( "404", m_database->LookupByURL( kURL + "e" ).Get().errorText );
    EXPECT_FALSE( fs::exists( m_folder / "UrlMapCache" ) );
}

TEST_F( URLMapMigrationTest, AnUnfinishedFileStoresNothingAndIsStillDeleted ) {
    WriteOldCache( false );
    CapturedLog log;
    MigrateUrlMapCache( m_folder.string(), *m_database );
    EXPECT_TRUE(
        log.Contains( "Error loading UrlMapCache: " + ( m_folder / "UrlMapCache" ).string() ) );
    EXPECT_EQ( 0, Rows( "url_maps" ) );
    EXPECT_EQ( 0, Rows( "url_map_errors" ) );
    EXPECT_FALSE( fs::exists( m_folder / "UrlMapCache" ) );
}

}  // namespace
