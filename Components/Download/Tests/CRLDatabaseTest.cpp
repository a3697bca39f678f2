// CRLDatabaseTest.cpp - revocation lists cached in an SQLite file, looked up, loaded and
// refetched once their next update has passed.

#include "Download/CRLDatabase.h"

#include <ctime>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Config/SQLiteStatement.h"
#include "Cryptosystem/OpenSSL/OpenSSLCRL.h"
#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Foundation/StringSink.h"
#include "Protobuf/Crypto.pb.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

using CryptoTest::LoadCertificate;
using CryptoTest::LoadKey;
using CryptoTest::TextOf;

class CountingClock : public CStandardClock {
public:
    void SleepFor( TimeDifference d ) const override {
        ++sleeps;
        slept += d.Seconds();
    }

    mutable int sleeps = 0;
    mutable double slept = 0;
};

class CRLDatabaseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CryptoTest::InstallCryptosystem();
        TestCertificates const& files = TestCertificates::Get();
        files.Write( "crldb-ca.cnf",
                     "[ca]\ndefault_ca = d\n[d]\ndatabase = crldb-index.txt\n"
                     "default_md = sha256\ndefault_crl_days = 7\n" );
        files.Write( "crldb-index.txt", "" );
        files.Run(
            "openssl ca -config crldb-ca.cnf -keyfile intermediate.key -cert "
            "intermediate.pem -gencrl -out crldb.crl" );
    }

    CRLDatabaseTest()
        : m_folder( fs::temp_directory_path() / fs::unique_path( "crldb-%%%%-%%%%" ) ),
          m_file( m_folder / "kdl-crls.db" ) {}

    ~CRLDatabaseTest() override { fs::remove_all( m_folder ); }

    // A list of the intermediate made here, valid from an hour ago for the given time.
    std::unique_ptr<OpenSSLCRL> Build( TimeDifference validFor ) const {
        auto issuer = LoadCertificate( "intermediate.pem" );
        auto key = LoadKey( "intermediate" );
        return KorvelCryptosystem()->CreateCRLBuilder( *issuer )->Build(
            *key, Crypto::SHA256, m_now - TimeDifference( 3600 ), m_now + validFor );
    }

    static std::string Pem( OpenSSLCRL const& crl ) {
        StringSink sink;
        crl.WritePEM( sink );
        return sink.TakeString();
    }

    fs::path m_folder;
    fs::path m_file;
    AbsoluteTime const m_now{ static_cast<double>( std::time( nullptr ) - 978307200 ) };
};

TEST_F( CRLDatabaseTest, AnEmptyDatabaseNeedsEveryListAndHoldsNone ) {
    CRLDatabase database( m_file );
    EXPECT_TRUE( fs::exists( m_file ) );
    EXPECT_EQ( 5, database.busyTimeout.Seconds() );
    EXPECT_TRUE( database.NeedToFetch( "http://crl.example/a.crl", m_now ) );
    EXPECT_EQ( nullptr, database.LookupCRL( "http://crl.example/a.crl" ) );
    EXPECT_TRUE( database.GetAllCRLs().empty() );
}

TEST_F( CRLDatabaseTest, StoresListsByURLAndRefetchesFromTheirNextUpdate ) {
    std::string const url = "http://crl.example/a.crl";
    auto const first = Build( TimeDifference( 600 ) );
    auto const second = Build( TimeDifference( 7200 ) );
    {
        CRLDatabase database( m_file );
        database.AddCRL( url, *first );
        database.AddCRL( url, *second );
        database.AddCRL( "http://crl.example/b.crl", *first );
    }
    CRLDatabase database( m_file );  // read back through a new connection
    SQLiteStatement count( database, "SELECT COUNT(*) AS n FROM crls WHERE url = :url" );
    count.BindStringParameter( ":url", url );
    ASSERT_TRUE( count.FetchNext() );
    EXPECT_EQ( 1, count.GetColumnAsInt32( "n" ) );

    auto const stored = database.LookupCRL( url );
    ASSERT_NE( nullptr, stored );
    EXPECT_EQ( Pem( *second ), Pem( *stored ) );
    EXPECT_EQ( 2u, database.GetAllCRLs().size() );

    AbsoluteTime const next = second->GetNextUpdate();

    struct {
        AbsoluteTime now;
        bool need;
    } const cases[] = { { next - TimeDifference( 1 ), false },
                        { next, true },
                        { next + TimeDifference( 1 ), true } };

    for ( auto const& c : cases ) {
        EXPECT_EQ( c.need, database.NeedToFetch( url, c.now ) ) << c.now;
    }
    EXPECT_TRUE( database.NeedToFetch( "http://crl.example/other.crl", m_now ) );
}

TEST_F( CRLDatabaseTest, CachesAListReadFromOutsideOnlyOnceItsSignatureIsVerified ) {
    TextSource source( TestCertificates::Get().Read( "crldb.crl" ) );
    auto const fetched = KorvelCryptosystem()->ReadCRL( source );
    CRLDatabase database( m_file );
    EXPECT_EQ( "Cannot cache a CRL whose signature has not been verified",
               TextOf( [&] { database.AddCRL( "http://crl.example/c.crl", *fetched ); } ) );
    EXPECT_TRUE( database.GetAllCRLs().empty() );

    auto const other = LoadCertificate( "root.pem" );
    EXPECT_ANY_THROW( fetched->Verify( *other ) );
    EXPECT_ANY_THROW( database.AddCRL( "http://crl.example/c.crl", *fetched ) );

    fetched->Verify( *LoadCertificate( "intermediate.pem" ) );
    database.AddCRL( "http://crl.example/c.crl", *fetched );
    EXPECT_EQ( Pem( *fetched ), Pem( *database.LookupCRL( "http://crl.example/c.crl" ) ) );
}

TEST_F( CRLDatabaseTest, AnUnreadableRowIsSkippedByGetAllButThrownByLookup ) {
    CRLDatabase database( m_file );
    auto const good = Build( TimeDifference( 600 ) );
    database.AddCRL( "http://crl.example/1.crl", *good );
    database.ExecuteStatement(
        "INSERT INTO crls ( url, next_update, crl ) VALUES ( 'http://crl.example/2.crl', 0, "
        "x'00010203' )" );
    database.AddCRL( "http://crl.example/3.crl", *good );

    CapturedLog log;
    EXPECT_EQ( 2u, database.GetAllCRLs().size() );
    EXPECT_TRUE( log.Contains( "Error parsing CRL database, id 2: Failed to parse CRL" ) )
        << log.AllText();
    EXPECT_ANY_THROW( database.LookupCRL( "http://crl.example/2.crl" ) );
}

TEST_F( CRLDatabaseTest, ALockHeldByAnotherConnectionIsWaitedOutForFiveSeconds ) {
    CRLDatabase database( m_file );
    auto const crl = Build( TimeDifference( 600 ) );
    database.AddCRL( "http://crl.example/1.crl", *crl );
    SQLiteDatabase holder( m_file.string() );
    holder.ExecuteStatement( "BEGIN EXCLUSIVE transaction;" );

    CountingClock clock;
    database.SetSleepClockForTesting( clock );
    EXPECT_ANY_THROW( database.AddCRL( "http://crl.example/2.crl", *crl ) );
    EXPECT_EQ( 100, clock.sleeps );

    // With real sleeps a writer waits until the holder lets go.
    CStandardClock const realClock;
    database.SetSleepClockForTesting( realClock );
    std::thread release( [&holder] {
        std::this_thread::sleep_for( std::chrono::milliseconds( 200 ) );
        holder.ExecuteStatement( "COMMIT transaction;" );
    } );
    database.AddCRL( "http://crl.example/2.crl", *crl );
    release.join();
    EXPECT_EQ( 2u, database.GetAllCRLs().size() );
}

}  // namespace
