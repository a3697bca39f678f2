// CachingSignatureVerifierTest.cpp - the digest cache and the verifier that uses it, also from
// several threads.

#include "Cryptosystem/CachingSignatureVerifier.h"

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "CryptoTestFiles.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLDigest.h"
#include "Cryptosystem/OpenSSL/OpenSSLSignature.h"
#include "Foundation/OctetRangeSource.h"
#include "Protobuf/Crypto.pb.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Range<std::uint8_t const*> R( Bytes const& bytes ) {
    return AllAsArray( bytes );
}

TEST( HashCacheTest, SlotsAreChosenByTheFirstEightBytes ) {
    EXPECT_EQ( 2u, HashCache( 1, 4 ).Count() );
    EXPECT_EQ( 0u, HashCache( 0, 4 ).Count() );
    EXPECT_EQ( 1u, HashCache( 3, 0 ).Width() );

    HashCache cache( 5, 10 );

    struct {
        Bytes key;
        std::size_t slot;
    } const cases[] = {
        { {}, 0 },
        { { 7 }, 2 },
        { { 0, 1 }, 256 % 5 },
        // Bytes after the eighth do not count.
        { { 1, 0, 0, 0, 0, 0, 0, 0, 9 }, 1 },
        { { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, 0xFFFFFFFFFFFFFFFFull % 5 },
    };

    for ( auto const& c : cases ) {
        EXPECT_EQ( c.slot, cache.Locate( R( c.key ) ) );
    }
    EXPECT_EQ( 0u, HashCache( 0, 4 ).Locate( R( Bytes{ 3 } ) ) );
}

TEST( HashCacheTest, EmptySlotsNeverMatchAndEntriesKeepTheirLength ) {
    HashCache cache( 4, 4 );
    Bytes zeros( 4, 0 );
    ASSERT_EQ( 0u, cache.Locate( R( zeros ) ) );
    EXPECT_FALSE( cache.Match( 0, R( zeros ) ) );  // slot 0 is marked
    Bytes oneTwo{ 1, 2, 0, 0 };                    // lands in slot 1, which holds zeros
    EXPECT_FALSE( cache.Match( 1, R( oneTwo ) ) );

    cache.Put( 0, R( zeros ) );
    EXPECT_TRUE( cache.Match( 0, R( zeros ) ) );
    Bytes tooLong( 5, 9 );
    cache.Put( 1, R( tooLong ) );
    EXPECT_FALSE( cache.Match( 1, R( tooLong ) ) );
    EXPECT_EQ( Bytes( 4, 0 ), Bytes( cache.Get( 1 ).begin(), cache.Get( 1 ).end() ) );

    Bytes full{ 5, 6, 7, 8 };
    Bytes shorter{ 5, 6 };
    cache.Put( 1, R( full ) );
    cache.Put( 1, R( shorter ) );
    EXPECT_TRUE( cache.Match( 1, R( shorter ) ) );
    EXPECT_FALSE( cache.Match( 1, R( full ) ) );
    cache.Put( 1, R( full ) );
    EXPECT_TRUE( cache.Match( 1, R( full ) ) );
    EXPECT_FALSE( cache.Match( 9, R( full ) ) );
    cache.Put( 9, R( full ) );  // out of range: nothing

    cache.clear();
    EXPECT_FALSE( cache.Match( 0, R( zeros ) ) );
    EXPECT_FALSE( cache.Match( 1, R( full ) ) );
}

TEST( HashCacheTest, ResizingKeepsEveryEntryFindable ) {
    HashCache cache( 3, 8 );
    std::vector<Bytes> keys;
    for ( std::uint8_t i = 1; i <= 3; ++i ) {
        keys.push_back( Bytes{ i, 0, 0, 0, 0, 0, 0, 0 } );  // slots 1, 2 and 0
        cache.Put( cache.Locate( R( keys.back() ) ), R( keys.back() ) );
    }
    Bytes before( cache.Get( 2 ).begin(), cache.Get( 2 ).end() );
    cache.resize( 3, 8 );
    EXPECT_EQ( before, Bytes( cache.Get( 2 ).begin(), cache.Get( 2 ).end() ) );

    cache.resize( 100, 8 );
    EXPECT_EQ( 100u, cache.Count() );
    for ( Bytes const& key : keys ) {
        EXPECT_TRUE( cache.Match( cache.Locate( R( key ) ), R( key ) ) );
    }
    // Empty slots and the mark of slot 0 are not carried over as entries.
    Bytes mark{ 1, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_TRUE( cache.Match( 1, R( mark ) ) );  // that is key 1, really stored
    Bytes zeros( 8, 0 );
    EXPECT_FALSE( cache.Match( 0, R( zeros ) ) );
}

class CachingSignatureVerifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_folder = new CryptoTestFolder();
        s_folder->Shell(
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem" );
        s_cryptosystem = new OpenSSLCryptosystem();
        std::string pem = s_folder->Read( "key.pem" );
        OctetRangeSource source( AsOctets( pem ) );
        s_privateKey = s_cryptosystem->NewPrivateKey( source, EmptyOctetRange() );
        s_publicKey = s_privateKey->NewPublicKey();
    }

    static void TearDownTestSuite() {
        delete s_publicKey;
        delete s_privateKey;
        delete s_cryptosystem;
        delete s_folder;
    }

    CachingSignatureVerifierTest() { InstallKorvelCryptosystem( s_cryptosystem ); }

    static AuthenticationToken Sign( std::string const& message ) {
        std::unique_ptr<AuthenticationCreator> signer( s_privateKey->NewSigner( Crypto::SHA512 ) );
        return signer->CreateToken( AsOctets( message ) );
    }

    static Bytes Digest( std::string const& message ) {
        AuthenticationToken digest =
            OpenSSLHashCreator( Crypto::SHA512 ).CreateToken( AsOctets( message ) );
        return Bytes( digest.begin(), digest.end() );
    }

    static Bytes Snapshot( HashCache const& cache ) {
        Bytes all;
        for ( std::size_t slot = 0; slot < cache.Count(); ++slot ) {
            all.insert( all.end(), cache.Get( slot ).begin(), cache.Get( slot ).end() );
        }
        return all;
    }

    RestoreProcessCryptosystem m_restore;
    static CryptoTestFolder* s_folder;
    static OpenSSLCryptosystem* s_cryptosystem;
    static PrivateKey* s_privateKey;
    static PublicKey* s_publicKey;
};

CryptoTestFolder* CachingSignatureVerifierTest::s_folder = nullptr;
OpenSSLCryptosystem* CachingSignatureVerifierTest::s_cryptosystem = nullptr;
PrivateKey* CachingSignatureVerifierTest::s_privateKey = nullptr;
PublicKey* CachingSignatureVerifierTest::s_publicKey = nullptr;

using Mismatch = OpenSSLSignatureVerifier::SignatureDoesNotMatchMessage;

TEST_F( CachingSignatureVerifierTest, AVerifiedMessageIsAcceptedWithoutItsSignature ) {
    CachingSignatureVerifier verifier( *s_publicKey, 16, Crypto::SHA512 );
    EXPECT_EQ( 16u, verifier.GetCacheForTesting().Count() );
    EXPECT_EQ( 64u, verifier.GetCacheForTesting().Width() );
    std::string const message = "question 1";
    AuthenticationToken good = Sign( message );
    AuthenticationToken bad = Sign( "question 2" );

    // A wrong signature for a new message throws and leaves the cache as it was.
    Bytes before = Snapshot( verifier.GetCacheForTesting() );
    EXPECT_THROW( verifier.Verify( bad, AsOctets( message ) ), Mismatch );
    EXPECT_EQ( before, Snapshot( verifier.GetCacheForTesting() ) );

    verifier.Verify( good, AsOctets( message ) );
    Bytes digest = Digest( message );
    HashCache const& cache = verifier.GetCacheForTesting();
    EXPECT_TRUE( cache.Match( cache.Locate( R( digest ) ), R( digest ) ) );
    verifier.Verify( AuthenticationToken(), AsOctets( message ) );
    verifier.Verify( bad, AsOctets( message ) );
    EXPECT_THROW( verifier.Verify( AuthenticationToken(), AsOctets( "question 3" ) ), Mismatch );
}

TEST_F( CachingSignatureVerifierTest, CollidingDigestsEvictEachOther ) {
    CachingSignatureVerifier verifier( *s_publicKey, 1, Crypto::SHA512 );
    HashCache const& cache = verifier.GetCacheForTesting();
    ASSERT_EQ( 2u, cache.Count() );
    // Two messages whose digests choose the same of the two slots.
    std::string first = "m0";
    std::string second;
    std::size_t slot = cache.Locate( R( Digest( first ) ) );
    for ( int i = 1; second.empty(); ++i ) {
        std::string candidate = "m" + std::to_string( i );
        if ( cache.Locate( R( Digest( candidate ) ) ) == slot ) {
            second = candidate;
        }
    }
    verifier.Verify( Sign( first ), AsOctets( first ) );
    verifier.Verify( Sign( second ), AsOctets( second ) );
    verifier.Verify( AuthenticationToken(), AsOctets( second ) );
    EXPECT_THROW( verifier.Verify( AuthenticationToken(), AsOctets( first ) ), Mismatch );
}

TEST_F( CachingSignatureVerifierTest, WithoutCacheOrHashCreatorEverySignatureIsChecked ) {
    std::string const message = "action 7";
    AuthenticationToken good = Sign( message );

    CachingSignatureVerifier uncached( *s_publicKey, 0, Crypto::SHA512 );
    uncached.Verify( good, AsOctets( message ) );
    EXPECT_THROW( uncached.Verify( AuthenticationToken(), AsOctets( message ) ), Mismatch );

    // No process-wide cryptosystem: no hash creator, so nothing is remembered.
    InstallKorvelCryptosystem( nullptr );
    CachingSignatureVerifier noHash( *s_publicKey, 16, Crypto::SHA512 );
    noHash.Verify( good, AsOctets( message ) );
    EXPECT_THROW( noHash.Verify( AuthenticationToken(), AsOctets( message ) ), Mismatch );

    CachingSignatureVerifier empty;
    EXPECT_THROW( empty.Verify( good, AsOctets( message ) ),
                  CachingSignatureVerifier::NoPublicKey );
    // Swapping a configured one in takes its cache along.
    InstallKorvelCryptosystem( s_cryptosystem );
    CachingSignatureVerifier configured( *s_publicKey, 8, Crypto::SHA512 );
    configured.Verify( good, AsOctets( message ) );
    empty.swap( configured );
    empty.Verify( AuthenticationToken(), AsOctets( message ) );
    EXPECT_THROW( configured.Verify( good, AsOctets( message ) ),
                  CachingSignatureVerifier::NoPublicKey );

    empty.SetCacheSize( 1000 );
    EXPECT_EQ( 1000u, empty.GetCacheForTesting().Count() );
    empty.Verify( AuthenticationToken(), AsOctets( message ) );
}

TEST_F( CachingSignatureVerifierTest, SeveralThreadsVerify ) {
    std::vector<std::string> messages;
    std::vector<AuthenticationToken> signatures;
    for ( int i = 0; i < 8; ++i ) {
        messages.push_back( "message " + std::to_string( i ) );
        signatures.push_back( Sign( messages.back() ) );
    }
    // A cache size at which the eight digests take eight slots, so all stay cached.
    std::size_t size = 64;
    for ( ;; ++size ) {
        HashCache probe( size, 64 );
        std::set<std::size_t> slots;
        for ( std::string const& message : messages ) {
            slots.insert( probe.Locate( R( Digest( message ) ) ) );
        }
        if ( slots.size() == messages.size() ) {
            break;
        }
    }
    // One shared verifier behind a mutex, as the message handlers hold it, and one of their own
    // per thread, made from the one shared key.
    std::mutex mutex;
    CachingSignatureVerifier shared( *s_publicKey, size, Crypto::SHA512 );
    std::atomic<int> failures{ 0 };
    std::vector<std::thread> threads;
    for ( int t = 0; t < 4; ++t ) {
        threads.emplace_back( [&, t] {
            CachingSignatureVerifier own( *s_publicKey, 64, Crypto::SHA512 );
            for ( int round = 0; round < 3; ++round ) {
                for ( std::size_t i = 0; i < messages.size(); ++i ) {
                    std::size_t m = ( i + static_cast<std::size_t>( t ) ) % messages.size();
                    try {
                        own.Verify( signatures[m], AsOctets( messages[m] ) );
                        std::lock_guard<std::mutex> guard( mutex );
                        shared.Verify( signatures[m], AsOctets( messages[m] ) );
                    } catch ( ... ) {
                        ++failures;
                    }
                }
            }
        } );
    }
    for ( std::thread& thread : threads ) {
        thread.join();
    }
    EXPECT_EQ( 0, failures.load() );
    for ( std::size_t i = 0; i < messages.size(); ++i ) {
        shared.Verify( AuthenticationToken(), AsOctets( messages[i] ) );
    }
}

}  // namespace
