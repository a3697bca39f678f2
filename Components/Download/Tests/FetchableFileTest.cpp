// FetchableFileTest.cpp - progress reporting of body transfers, revocation lists fetched for a
// server's chain, and remote fetchable files against the stub servers.

#include "Download/FetchableFile.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Download/CRLDatabase.h"
#include "Download/FetchCRLs.h"
#include "Download/FetchWithProgress.h"
#include "Download/ProgressFile.h"
#include "Download/UNCFetchableFile.h"
#include "FetchTestServers.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringUtilities.h"
#include "Foundation/VectorSink.h"
#include "TestSupport/CapturedLog.h"

namespace {

// Counts stores instead of writing them.
class CountingProgressFile : public ProgressFile {
public:
    using ProgressFile::ProgressFile;

    void store() override { ++stores; }

    void storeProgress() override { ++stores; }

    int stores = 0;
};

std::size_t CountOf( std::string const& text, std::string const& part ) {
    std::size_t count = 0;
    for ( auto at = text.find( part ); at != std::string::npos; at = text.find( part, at + 1 ) ) {
        ++count;
    }
    return count;
}

class FetchableFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_http = new StubServer( "http" ); }

    static void TearDownTestSuite() {
        delete s_http;
        s_http = nullptr;
    }

    std::unique_ptr<RemoteFetchableFile> Make( std::string const& url ) {
        return std::make_unique<RemoteFetchableFile>(
            m_config, m_database, url, m_folder / "out/deeper/file.bin",
            Potential<ClientAuthentication>(), OptionalRef<ExternalCertificateStore>(), false );
    }

    static StubServer* s_http;
    ScopedDataProtection m_protection;
    FetchTestFolder m_folder;
    MockAppConfig m_config;
    CRLDatabase m_database{ m_folder / "crls.db" };
};

StubServer* FetchableFileTest::s_http = nullptr;

}  // namespace

TEST_F( FetchableFileTest, ProgressIsStoredAtMostOnceASecond ) {
    AbsoluteTime const t0( 800000000 );
    TimeDifference interval( 30 );
    struct Report {
        double now;     // bytes of 1000
        double second;  // after t0
        bool stored;
    };
    struct {
        char const* what;
        std::vector<Report> reports;
    } const cases[] = {
        { "the first report with bytes stores; the rest of the second does not",
          { { 10, 0, true }, { 500, 0.5, false }, { 1000, 0.99, false } } },
        { "a new percentage step a second later stores",
          { { 10, 0, true }, { 20, 1, true }, { 30, 2.5, true }, { 40, 3, false } } },
        { "no new step: only once the interval passed",
          { { 570, 0, true }, { 575, 2, false }, { 579, 29.9, false }, { 579, 30, true } } },
        { "a clock set back allows a store",
          { { 10, 0, true }, { 20, -5, true }, { 30, -4.5, false } } },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        CountingProgressFile file( m_folder / "progress_1", "" );
        int next = 0;
        AbsoluteTime last;
        for ( Report const& report : c.reports ) {
            int const before = file.stores;
            UpdateProgressFile( file, next, last, interval, 1000, report.now,
                                t0 + TimeDifference( report.second ) );
            EXPECT_EQ( report.stored, file.stores > before ) << report.now << " " << report.second;
            EXPECT_EQ( std::uint64_t( report.now ), file.m_data.bytesRead );
            EXPECT_EQ( 1000u, file.m_data.bytesTotal );
        }
    }

    // No length known: the total follows the bytes read and nothing is stored.
    CountingProgressFile unknown( m_folder / "progress_3", "" );
    int next = 0;
    AbsoluteTime last;
    UpdateProgressFile( unknown, next, last, interval, 0, 700, t0 );
    EXPECT_EQ( unknown.m_data.bytesTotal, 700u );
    EXPECT_EQ( unknown.stores, 0 );
    using NaNLost = ConversionLostNaN<unsigned long, double>;
    EXPECT_THROW( UpdateProgressFile( unknown, next, last, interval, 0, std::nan( "" ), t0 ),
                  NaNLost );
}

TEST_F( FetchableFileTest, FailedTransferLeavesItsErrorBesideTheProgressFile ) {
    struct {
        std::string url;
        bool fetched;
        char const* error;  // null: no error file
    } const cases[] = {
        { s_http->URL( "/file?size=10" ), true, nullptr },
        { s_http->URL( "/missing" ), false, "" },
        { "http://127.0.0.1:1/", false, "Couldn't connect to server (error code 7): " },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.url );
        std::filesystem::remove( m_folder / "progress_5.error" );
        ProgressFile progress( m_folder / "progress_5", "" );
        VectorSink sink;
        Curl curl( c.url, Curl::REQUEST_GET, {}, m_config, Curl::PROXY_FROM_SETTINGS );
        curl.SetDataSink( sink );
        EXPECT_EQ( CurlHelper::FetchWithProgress( curl, progress, 0 ), c.fetched );
        EXPECT_TRUE( curl.m_progressCallbacks.empty() );
        if ( c.error == nullptr ) {
            EXPECT_FALSE( std::filesystem::exists( m_folder / "progress_5.error" ) );
        } else {
            EXPECT_EQ( FileToString( m_folder / "progress_5.error" ).rfind( c.error, 0 ), 0u );
        }
    }
}

TEST_F( FetchableFileTest, RemoteFileOverHTTPFetchesWithProgress ) {
    CapturedLog log( 41 );
    std::size_t before = s_http->Requests().size();
    auto file = Make( s_http->URL( "/file?size=70000" ) );
    EXPECT_EQ( s_http->Requests().size(), before + 1 );  // one header-only request, no lists
    EXPECT_EQ( file->SourceLastModifiedTime(), Time_t_to_AbsoluteTime( 1445412480 ) );
    ProgressFile progress( m_folder / "progress_9", "" );
    ASSERT_TRUE( file->Fetch( progress ) );
    EXPECT_EQ( std::filesystem::file_size( m_folder / "out/deeper/file.bin" ), 70000u );
    ProgressFile stored( m_folder / "progress_9", "" );
    EXPECT_EQ( stored.m_data.bytesTotal, 70000u );
    EXPECT_EQ( stored.m_data.bytesRead, 70000u );
    EXPECT_EQ( stored.m_data.status, static_cast<std::uint32_t>( ProgressStarted ) );
    EXPECT_TRUE( log.Contains( "Fetching URL " + s_http->URL( "/file?size=70000" ) +
                               "; progress file id=(pfid=9)" ) );
    EXPECT_TRUE( log.Contains( "Download finished successfully." ) );
}

TEST_F( FetchableFileTest, FailedBodiesLeaveNoDestination ) {
    struct {
        std::string path;
        char const* line;
    } const cases[] = {
        { "/missing", ": HTTP 404. Attempting download." },
        { "/close", "Fetching URL " },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.path );
        CapturedLog log( 41 );
        auto file = Make( s_http->URL( c.path ) );
        ProgressFile progress( m_folder / "progress_4", "" );
        EXPECT_FALSE( file->Fetch( progress ) );
        EXPECT_TRUE( log.Contains( c.line ) );
        EXPECT_FALSE( std::filesystem::exists( m_folder / "out/deeper/file.bin" ) );
    }
    CapturedLog log;
    std::filesystem::create_directories( m_folder / "out/deeper/file.bin" );
    auto file = Make( s_http->URL( "/file?size=1" ) );
    ProgressFile progress( m_folder / "progress_4", "" );
    EXPECT_FALSE( file->Fetch( progress ) );
    EXPECT_TRUE( log.Contains( "Requested temp file is an existing directory. Cannot proceed." ) );
}

TEST_F( FetchableFileTest, UserInformationStaysOutOfTheLog ) {
    CapturedLog log( 100 );
    std::string url =
        "http://fetcher:pa55word@127.0.0.1:" + std::to_string( s_http->Port() ) + "/file?size=10";
    auto file = Make( url );
    ProgressFile progress( m_folder / "progress_8", "" );
    EXPECT_TRUE( file->Fetch( progress ) );
    EXPECT_TRUE( log.Contains( "Fetching HEAD for URL " + s_http->URL( "/file?size=10" ) ) );
    EXPECT_FALSE( log.Contains( "pa55word" ) );
}

TEST_F( FetchableFileTest, RevocationListsAreFetchedForAVerifiedChainOnly ) {
    FetchTestPKI& pki = FetchTestPKI::Get();
    std::unique_ptr<StubServer> good( new StubServer(
        "https", { "--cert", pki.Path( "server.pem" ), "--key", pki.Path( "server.key" ) } ) );
    std::unique_ptr<StubServer> revoked( new StubServer(
        "https", { "--cert", pki.Path( "revoked.pem" ), "--key", pki.Path( "revoked.key" ) } ) );
    good->SetScheme( "https" );
    revoked->SetScheme( "https" );
    std::string listRequest = "/files/ca.crl";

    // Unverified chain: its distribution points are never visited.
    std::size_t lists = CountOf( pki.Files().AllRequests(), listRequest );
    Make( good->URL( "/file?size=10" ) );
    EXPECT_EQ( CountOf( pki.Files().AllRequests(), listRequest ), lists );

    m_config.SetString( "TrustedCertPath", pki.Path( "ca.pem" ) );
    {
        CapturedLog log( 61 );
        auto file = Make( good->URL( "/file?size=10" ) );
        EXPECT_TRUE( log.Contains( "Found 1 CRLs to fetch / update. Re-fetching HEAD for URL " +
                                   good->URL( "/file?size=10" ) ) );
        EXPECT_TRUE( log.Contains(
            "Skipping CRL distribution point that is not http or https: file:///etc/hostname" ) );
        // Two header-only requests: before and after the list (the unverified one never arrived).
        EXPECT_EQ( CountOf( good->AllRequests(), "\"HEAD\"" ), 2u );
        EXPECT_EQ( CountOf( pki.Files().AllRequests(), listRequest ), lists + 1 );
        ProgressFile progress( m_folder / "progress_1", "" );
        EXPECT_TRUE( file->Fetch( progress ) );
    }
    {
        CapturedLog log( 61 );
        Make( good->URL( "/file?size=10" ) );
        EXPECT_TRUE( log.Contains( "Skipping already up-to-date CRL : " + pki.CRLURL() ) );
        EXPECT_EQ( CountOf( pki.Files().AllRequests(), listRequest ), lists + 1 );
    }
    // The stored list refuses the revoked server's body.
    auto file = Make( revoked->URL( "/file?size=10" ) );
    ProgressFile progress( m_folder / "progress_2", "" );
    EXPECT_FALSE( file->Fetch( progress ) );
    EXPECT_EQ( CountOf( revoked->AllRequests(), "\"GET\"" ), 0u );
}

TEST_F( FetchableFileTest, UnreachableDistributionPointStopsTheFile ) {
    FetchTestPKI& pki = FetchTestPKI::Get();
    StubServer good( "https",
                     { "--cert", pki.Path( "server.pem" ), "--key", pki.Path( "server.key" ) } );
    good.SetScheme( "https" );
    m_config.SetString( "TrustedCertPath", pki.Path( "ca.pem" ) );
    ASSERT_EQ( std::rename( pki.Path( "ca.crl" ).c_str(), pki.Path( "ca.crl.away" ).c_str() ), 0 );
    // Missing at the distribution point, then larger than any list is allowed to be.
    for ( bool oversized : { false, true } ) {
        SCOPED_TRACE( oversized );
        if ( oversized ) {
            std::ofstream( pki.Path( "ca.crl" ) ) << std::string( kMaxCRLSize + 1, 'x' );
        }
        CapturedLog log;
        try {
            Make( good.URL( "/file?size=10" ) );
            ADD_FAILURE() << "made";
        } catch ( DetailedException const& e ) {
            EXPECT_EQ( std::string( e.what() ),
                       "Failed to fetch CRL distribution point: " + pki.CRLURL() );
        }
    }
    std::rename( pki.Path( "ca.crl.away" ).c_str(), pki.Path( "ca.crl" ).c_str() );

    // Lists switched off: one header-only request and no list.
    m_config.SetBool( "DisableRemoteCRLCheck", true );
    std::size_t heads = CountOf( good.AllRequests(), "\"HEAD\"" );
    Make( good.URL( "/file?size=10" ) );
    EXPECT_EQ( CountOf( good.AllRequests(), "\"HEAD\"" ), heads + 1 );
}

TEST_F( FetchableFileTest, FactoryChoosesByTheFirstTwoCharacters ) {
    FetchableFileFactory factory( m_database, {}, true );
    for ( char const* unc : { "\\\\srv\\share\\a.zip", "//srv/share/a.zip" } ) {
        auto file = factory.Make( unc, m_folder / "d", {}, m_config, false );
        EXPECT_NE( dynamic_cast<UNCFetchableFile*>( file.get() ), nullptr ) << unc;
    }
    auto remote =
        factory.Make( s_http->URL( "/file?size=1" ), m_folder / "d", {}, m_config, false );
    EXPECT_NE( dynamic_cast<RemoteFetchableFile*>( remote.get() ), nullptr );
}
