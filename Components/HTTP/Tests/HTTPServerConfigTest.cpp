// HTTPServerConfigTest.cpp - the server's settings, bounds, key, certificates and trusted
// certificates read from a settings store.

#include "HTTP/HTTPServerConfig.h"

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "Runtime/CurrentThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

namespace {

class HTTPServerConfigTest : public ::testing::Test {
protected:
    HTTPServerConfigTest() {
        TLSTest::InstallCryptosystem();
        settings.SetString( "Path", TLSTest::Files().Folder() );
        settings.SetString( "SSLKeyPath", TLSTest::Files().Path( "rsa.key" ) );
        settings.SetString( "SSLCertPath", TLSTest::Files().Path( "rsa.pem" ) );
    }

    CapturedLog log;
    Posix::ThreadModel threadModel;
    MockAppConfig settings;
    HTTPServerConfig config{ settings, threadModel };
};

TEST_F( HTTPServerConfigTest, FreshValues ) {
    EXPECT_EQ( std::max( 32u, 2 * GetProcessorCount() ), config.GetWorkerThreadCount() );
    EXPECT_EQ( 2u, config.GetMaxQueuedJobs() );
    EXPECT_EQ( 240u, config.GetPumpTimeoutSeconds() );
    EXPECT_EQ( 60u, config.GetHandlerTimeoutSeconds() );
    EXPECT_THROW( config.GetSSLCerts(), DetailedException );
    EXPECT_THROW( config.GetTrustedServerCerts(), DetailedException );
    Owned<PrivateKey*, DisposeByDeleting> const key = config.GetSSLPrivateKey();
    EXPECT_NE( nullptr, dynamic_cast<EmptyPrivateKey*>( key.Get() ) );
    EXPECT_THROW( key->NewPublicKey(), EmptyPrivateKey::NotImplemented );
    Owned<PrivateKey*, DisposeByDeleting> const clone( key->NewClone() );
    EXPECT_NE( nullptr, dynamic_cast<EmptyPrivateKey*>( clone.Get() ) );
}

TEST_F( HTTPServerConfigTest, NumbersAreClampedAndARemovedSettingKeepsItsValue ) {
    struct {
        char const* key;
        unsigned value;
        unsigned expected;
        std::uint32_t ( HTTPServerConfig::*get )() const;
    } const cases[] = {
        { "PumpTimeoutSeconds", 10, 30, &HTTPServerConfig::GetPumpTimeoutSeconds },
        { "PumpTimeoutSeconds", 99999, 3600, &HTTPServerConfig::GetPumpTimeoutSeconds },
        { "HandlerTimeoutSeconds", 1, 30, &HTTPServerConfig::GetHandlerTimeoutSeconds },
        { "WorkerThreadCount", 1, 16, &HTTPServerConfig::GetWorkerThreadCount },
        { "WorkerThreadCount", 1000, 256, &HTTPServerConfig::GetWorkerThreadCount },
        { "MaxQueuedHTTPRequests", 0, 0, &HTTPServerConfig::GetMaxQueuedJobs },
        { "PumpTimeoutSeconds", 100, 100, &HTTPServerConfig::GetPumpTimeoutSeconds },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.key ) + " " + std::to_string( c.value ) );
        settings.SetNumeric( c.key, c.value );
        config.RefreshConfig();
        EXPECT_EQ( c.expected, ( config.*c.get )() );
    }
    settings.Remove( "PumpTimeoutSeconds" );
    config.RefreshConfig();
    EXPECT_EQ( 100u, config.GetPumpTimeoutSeconds() );
}

TEST_F( HTTPServerConfigTest, TrustedCertificatesAndTheirPath ) {
    config.RefreshConfig();  // neither path set: the default file, which does not exist
    EXPECT_EQ( TLSTest::Files().Folder() + "/trusted.crt", config.GetTrustedServerCertsPath() );
    EXPECT_EQ( 0u, config.GetTrustedServerCerts()->GetCertificateCount() );
    EXPECT_TRUE( log.Contains( "Trusted server certificates files do not exist: " ) );
    EXPECT_EQ( 1u, config.GetSSLCerts()->GetCertificateCount() );
    EXPECT_NE( nullptr, config.GetSSLContextConfiguration().GetIdentity() );

    settings.SetString( "TrustedCertPath", TLSTest::Files().Path( "root.pem" ) );
    settings.SetString( "TrustedServerCertsPath", TLSTest::Files().Path( "rsa.pem" ) );
    config.RefreshConfig();
    EXPECT_EQ( TLSTest::Files().Path( "rsa.pem" ), config.GetTrustedServerCertsPath() );
    settings.SetString( "TrustedServerCertsPath", "" );
    config.RefreshConfig();
    EXPECT_EQ( TLSTest::Files().Path( "root.pem" ), config.GetTrustedServerCertsPath() );
    EXPECT_EQ( 1u, config.GetTrustedServerCerts()->GetCertificateCount() );
    EXPECT_NE( nullptr, config.GetSSLContextConfiguration().GetCertChainValidator() );
    settings.SetString( "TrustedCertPath", "" );
    config.RefreshConfig();
    EXPECT_EQ( "", config.GetTrustedServerCertsPath() );
    EXPECT_EQ( 0u, config.GetTrustedServerCerts()->GetCertificateCount() );
}

TEST_F( HTTPServerConfigTest, AnUnreadableCertificateKeepsThePreviousConfiguration ) {
    config.RefreshConfig();
    std::shared_ptr<SSLIdentity> const before = config.GetSSLContextConfiguration().GetIdentity();
    settings.SetString( "SSLCertPath", TLSTest::Files().Path( "missing.crt" ) );
    EXPECT_ANY_THROW( config.RefreshConfig() );
    EXPECT_TRUE( log.Contains( "Failed to load SSL certificate from file: " +
                               TLSTest::Files().Path( "missing.crt" ) + " - " ) );
    EXPECT_EQ( before, config.GetSSLContextConfiguration().GetIdentity() );
}

TEST_F( HTTPServerConfigTest, WithoutAKeyThereIsNoIdentityAndThePreviousConfigurationStays ) {
    config.RefreshConfig();
    std::shared_ptr<SSLIdentity> const before = config.GetSSLContextConfiguration().GetIdentity();
    settings.SetString( "SSLKeyPath", "" );
    EXPECT_THROW( config.RefreshConfig(), DetailedException );
    EXPECT_TRUE( log.Contains( "No SSL private key configured" ) );
    EXPECT_EQ( before, config.GetSSLContextConfiguration().GetIdentity() );
}

}  // namespace
