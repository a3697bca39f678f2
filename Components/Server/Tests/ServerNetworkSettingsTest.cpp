// ServerNetworkSettingsTest.cpp - the tunables a configuration refresh publishes.

#include "Server/Config/ServerNetworkSettings.h"

#include <map>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Topology/NetworkTunables.h"

namespace {

// The published values the cases look at, as numbers (durations in milliseconds).
std::map<std::string, double> Published( NetworkTunables const& t ) {
    return {
        { "ReportAckTimeout", t.GetReportAckTimeoutInMilliseconds() },
        { "KeepAliveInterval", t.GetKeepAliveInterval().Seconds() * 1000 },
        { "KeepAliveTimeoutPerHop", t.GetKeepAliveTimeoutPerHop().Seconds() * 1000 },
        { "ReflectionShutdownPeriod", t.GetReflectionShutdownPeriod().Seconds() * 1000 },
        { "DownloadTimeLimit", t.downloadTimeLimit.Get().Seconds() * 1000 },
        { "DownloadConnectionLimit", t.downloadConnectionLimit.Get() },
        { "DownloadBytesPerSecondLimit", t.downloadBytesPerSecondLimit.Get() },
        { "ClientOpenFileCacheTime", t.clientOpenFileCacheTime.Get().Seconds() * 1000 },
        { "ChunkMessageInitialTTL", t.chunkMessageInitialTTL.Get() },
        { "ConnectionLimit", t.connectionLimit.Get() },
        { "AddressMask", t.addressMask.Get() },
        { "AddressPortMask", t.addressPortMask.Get() },
        { "UseVectorOptimization", t.useVectorOptimization.Get() },
        { "SOAPQuestionHistoryCleaningInterval",
          t.soapQuestionHistoryCleaningInterval.Get().Seconds() * 1000 },
        { "HubFixedClientStatusCount", t.hubFixedClientStatusCount.Get() },
        { "ForceSOAPSSLClientCert", t.forceSOAPSSLClientCert.Get() },
    };
}

}  // namespace

TEST( ServerNetworkSettingsTest, RefreshPublishesDefaultsAndClampedValues ) {
    using N = std::map<std::string, unsigned>;
    using P = std::map<std::string, double>;
    P const defaults = {
        { "ReportAckTimeout", 16000 },
        { "KeepAliveInterval", 30000 },
        { "KeepAliveTimeoutPerHop", 300 },
        { "ReflectionShutdownPeriod", 30000 },
        { "DownloadTimeLimit", 1200000 },
        { "DownloadConnectionLimit", 1000 },
        { "DownloadBytesPerSecondLimit", 5242880 },
        { "ClientOpenFileCacheTime", 10000 },
        { "ChunkMessageInitialTTL", 300 },
        { "ConnectionLimit", 250000 },
        { "AddressMask", 0 },
        { "AddressPortMask", 0 },
        { "UseVectorOptimization", 0 },
        { "SOAPQuestionHistoryCleaningInterval", 86400000 },
        { "HubFixedClientStatusCount", 20 },
        { "ForceSOAPSSLClientCert", 1 },
    };

    struct {
        char const* trace;
        N stored;
        P changed;  // from the defaults
    } const cases[] = {
        { "nothing stored", {}, {} },
        { "below the bounds",
          { { "KeepAliveIntervalInMilliseconds", 500 },
            { "HubFixedClientStatusCount", 5 },
            { "ReportAckTimeoutInMilliseconds", 0 },
            { "DownloadBytesPerSecondLimit", 100 },
            { "SOAPQuestionHistoryCleaningInterval", 1 },
            { "ClientOpenFileCacheTime", 0 } },
          { { "KeepAliveInterval", 1000 },
            { "ReportAckTimeout", 100 },
            { "DownloadBytesPerSecondLimit", 1024 },
            { "SOAPQuestionHistoryCleaningInterval", 60000 },
            { "ClientOpenFileCacheTime", 3000 } } },
        { "above the bounds and whole range",
          { { "KeepAliveTimeoutPerHopInMilliseconds", 20000 },
            { "DownloadTimeLimit", 4000 },
            { "AddressMask", 4294967295u },
            { "AddressPortMask", 70000 },
            { "ReflectionShutdownPeriodInSeconds", 90000 },
            { "UseVectorOptimization", 1 },
            { "ForceSOAPSSLClientCert", 0 } },
          { { "KeepAliveTimeoutPerHop", 10000 },
            { "DownloadTimeLimit", 3600000 },
            { "AddressMask", 4294967295.0 },
            { "AddressPortMask", 65535 },
            { "ReflectionShutdownPeriod", 86400000 },
            { "UseVectorOptimization", 1 },
            { "ForceSOAPSSLClientCert", 0 } } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.trace );
        MockAppConfig config;
        for ( auto const& [key, value] : c.stored ) {
            config.SetNumeric( key, value );
        }
        NetworkTunables tunables;
        RefreshServerNetworkSettings( config, tunables );
        P expected = defaults;
        for ( auto const& [name, value] : c.changed ) {
            expected[name] = value;
        }
        EXPECT_EQ( Published( tunables ), expected );
    }
}

TEST( ServerNetworkSettingsTest, ClientCertificateTextsHaveDefaultsAndFollowTheSettings ) {
    MockAppConfig config;
    NetworkTunables tunables;
    RefreshServerNetworkSettings( config, tunables );
    EXPECT_EQ( tunables.clientCertificateAuth.Get(), "" );
    EXPECT_EQ( tunables.clientCertificateAuthField.Get(), "Subject" );
    EXPECT_EQ( tunables.clientCertificateAuthRegex.Get(), ".*CN=(.*)$" );
    EXPECT_EQ( tunables.clientCertificateMatchField.Get(), "" );
    EXPECT_EQ( tunables.clientCertificateMatchRegex.Get(), ".*" );
    EXPECT_FALSE( tunables.disablePacketConsolidationFlag.Get() );

    // A later refresh replaces them; a reader's earlier snapshot keeps its text.
    auto const before = tunables.clientCertificateAuthRegex.Snapshot();
    config.SetString( "ClientCertificateAuth", "ldap" );
    config.SetString( "ClientCertificateAuthRegex", "^CN=([a-z]+)" );
    config.SetString( "ClientCertificateMatchField", "Issuer" );
    config.SetBool( "DisablePacketConsolidationFlag", true );
    RefreshServerNetworkSettings( config, tunables );
    EXPECT_EQ( tunables.clientCertificateAuth.Get(), "ldap" );
    EXPECT_EQ( tunables.clientCertificateAuthRegex.Get(), "^CN=([a-z]+)" );
    EXPECT_EQ( tunables.clientCertificateMatchField.Get(), "Issuer" );
    EXPECT_TRUE( tunables.disablePacketConsolidationFlag.Get() );
    EXPECT_EQ( *before, ".*CN=(.*)$" );
}
