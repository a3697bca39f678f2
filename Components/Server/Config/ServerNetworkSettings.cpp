// ServerNetworkSettings.cpp - the server's refreshable network configuration values.

#include "Server/Config/ServerNetworkSettings.h"

#include <limits>

#include "Config/AppConfig.h"
#include "Topology/NetworkTunables.h"

namespace {

struct BoundedSetting {
    char const* key;
    unsigned defaultValue;
    unsigned low;
    unsigned high;
    void ( *store )( NetworkTunables&, unsigned );
};

TimeDifference Seconds( double seconds ) {
    return TimeDifference( seconds );
}

unsigned const ANY = std::numeric_limits<unsigned>::max();

// In the order they are read.
BoundedSetting const BOUNDED_SETTINGS[] = {
    { "ReportAckTimeoutInMilliseconds", 16000, 100, 3600000,
      []( NetworkTunables& t, unsigned v ) { t.SetReportAckTimeoutInMilliseconds( v ); } },
    { "KeepAliveTTL", 100, 1, 1000000,
      []( NetworkTunables& t, unsigned v ) { t.SetKeepAliveTTL( v ); } },
    { "KeepAliveHopsPerReport", 0, 0, 1000000,
      []( NetworkTunables& t, unsigned v ) { t.SetKeepAliveHopsPerReport( v ); } },
    { "ReflectionShutdownPeriodInSeconds", 30, 1, 86400,
      []( NetworkTunables& t, unsigned v ) { t.SetReflectionShutdownPeriod( Seconds( v ) ); } },
    { "KeepAliveIntervalInMilliseconds", 30000, 1000, 86400000,
      []( NetworkTunables& t, unsigned v ) { t.SetKeepAliveInterval( Seconds( v / 1000.0 ) ); } },
    { "KeepAliveInitialTimeoutInMilliseconds", 10000, 3000, 1000000,
      []( NetworkTunables& t, unsigned v ) {
          t.SetKeepAliveInitialTimeout( Seconds( v / 1000.0 ) );
      } },
    { "KeepAliveTimeoutPerHopInMilliseconds", 300, 300, 10000,
      []( NetworkTunables& t, unsigned v ) {
          t.SetKeepAliveTimeoutPerHop( Seconds( v / 1000.0 ) );
      } },
    { "DownloadTimeLimit", 1200, 1, 3600,
      []( NetworkTunables& t, unsigned v ) { t.downloadTimeLimit.Set( Seconds( v ) ); } },
    { "DownloadBufferedTimeLimitSeconds", 30, 1, 3600,
      []( NetworkTunables& t, unsigned v ) { t.downloadBufferedTimeLimitSeconds.Set( v ); } },
    { "DownloadSleepThresholdInMilliseconds", 20, 0, 4000,
      []( NetworkTunables& t, unsigned v ) { t.downloadSleepThresholdInMilliseconds.Set( v ); } },
    { "DownloadConnectionLimit", 1000, 1, 100000,
      []( NetworkTunables& t, unsigned v ) { t.downloadConnectionLimit.Set( v ); } },
    { "DownloadBytesPerSecondLimit", 5242880, 1024, 1073741824,
      []( NetworkTunables& t, unsigned v ) { t.downloadBytesPerSecondLimit.Set( v ); } },
    { "DownloadChunksPerPart", 64, 1, 1048576,
      []( NetworkTunables& t, unsigned v ) { t.downloadChunksPerPart.Set( v ); } },
    { "ClientOpenFileCacheTimeMax", 30, 10, 172800,
      []( NetworkTunables& t, unsigned v ) { t.clientOpenFileCacheTimeMax.Set( Seconds( v ) ); } },
    { "ClientOpenFileCacheTime", 10, 3, 86400,
      []( NetworkTunables& t, unsigned v ) { t.clientOpenFileCacheTime.Set( Seconds( v ) ); } },
    { "ChunkMessageInitialTTL", 300, 1, 1000000000,
      []( NetworkTunables& t, unsigned v ) { t.chunkMessageInitialTTL.Set( v ); } },
    { "SecondsPerChunkRequest", 1, 1, 86400,
      []( NetworkTunables& t, unsigned v ) { t.secondsPerChunkRequest.Set( v ); } },
    { "MaxChunksPerRequest", 100, 1, 100000,
      []( NetworkTunables& t, unsigned v ) { t.maxChunksPerRequest.Set( v ); } },
    { "ConnectionLimit", 250000, 1, 1000000000,
      []( NetworkTunables& t, unsigned v ) { t.connectionLimit.Set( v ); } },
    { "AddressMask", 0, 0, ANY, []( NetworkTunables& t, unsigned v ) { t.addressMask.Set( v ); } },
    { "AddressPortMask", 0, 0, 65535,
      []( NetworkTunables& t, unsigned v ) {
          t.addressPortMask.Set( static_cast<std::uint16_t>( v ) );
      } },
    { "NATAddressMask", 0, 0, ANY,
      []( NetworkTunables& t, unsigned v ) { t.natAddressMask.Set( v ); } },
    { "NATAddressPortMask", 0, 0, 65535,
      []( NetworkTunables& t, unsigned v ) {
          t.natAddressPortMask.Set( static_cast<std::uint16_t>( v ) );
      } },
};

// Read after UseVectorOptimization, which sits between the masks and these.
BoundedSetting const LATER_BOUNDED_SETTINGS[] = {
    { "AdapterInitialCount", 100, 0, 10000,
      []( NetworkTunables& t, unsigned v ) { t.adapterInitialCount.Set( v ); } },
    { "SOAPActionHistoryCleaningInterval", 86400, 60, 8640000,
      []( NetworkTunables& t, unsigned v ) {
          t.soapActionHistoryCleaningInterval.Set( Seconds( v ) );
      } },
    { "SOAPActionHistoryLimitInDays", 30, 1, 365000,
      []( NetworkTunables& t, unsigned v ) { t.soapActionHistoryLimitInDays.Set( v ); } },
    { "SOAPQuestionHistoryCleaningInterval", 86400, 60, 8640000,
      []( NetworkTunables& t, unsigned v ) {
          t.soapQuestionHistoryCleaningInterval.Set( Seconds( v ) );
      } },
    { "SOAPQuestionHistoryLimitInDays", 7, 1, 365000,
      []( NetworkTunables& t, unsigned v ) { t.soapQuestionHistoryLimitInDays.Set( v ); } },
    { "HubFixedClientStatusCount", 20, 20, 1000000,
      []( NetworkTunables& t, unsigned v ) { t.hubFixedClientStatusCount.Set( v ); } },
};

template <std::size_t N>
void ReadBounded( AppConfig const& config,
                  BoundedSetting const ( &settings )[N],
                  NetworkTunables& tunables ) {
    for ( BoundedSetting const& s : settings ) {
        s.store( tunables,
                 config.GetNumericWith( s.key, s.defaultValue ).Min( s.low ).Max( s.high ).Get() );
    }
}

}  // namespace

void RefreshServerNetworkSettings( AppConfig const& config, NetworkTunables& tunables ) {
    ReadBounded( config, BOUNDED_SETTINGS, tunables );
    tunables.useVectorOptimization.Set( config.GetBoolOr( "UseVectorOptimization", false ) );
    ReadBounded( config, LATER_BOUNDED_SETTINGS, tunables );

    tunables.forceSOAPSSLClientCert.Set( config.GetBoolOr( "ForceSOAPSSLClientCert", true ) );
    tunables.disablePacketConsolidationFlag.Set(
        config.GetBoolOr( "DisablePacketConsolidationFlag", false ) );
    tunables.clientCertificateAuth.Set( config.GetStringOr( "ClientCertificateAuth", "" ) );
    tunables.clientCertificateAuthField.Set(
        config.GetStringOr( "ClientCertificateAuthField", "Subject" ) );
    tunables.clientCertificateAuthRegex.Set(
        config.GetStringOr( "ClientCertificateAuthRegex", ".*CN=(.*)$" ) );
    tunables.clientCertificateMatchField.Set(
        config.GetStringOr( "ClientCertificateMatchField", "" ) );
    tunables.clientCertificateMatchRegex.Set(
        config.GetStringOr( "ClientCertificateMatchRegex", ".*" ) );
}
