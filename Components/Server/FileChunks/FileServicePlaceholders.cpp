// FileServicePlaceholders.cpp - the least of the URL-hash map, the white list and the downloader
// runner that the chunk handler needs until they are built: no download and no white-listed URL
// is ever found.

#include "Server/FileChunks/KDownloaderRunner.h"
#include "Server/FileChunks/URLHashDownloadsMap.h"
#include "Server/FileChunks/WhiteListedURLCache.h"

std::string URLHashKey( std::string hexText ) {
    if ( hexText.size() == 126 ) {
        hexText.resize( 124 );
    }
    return hexText;
}

URLHashDownloadsMap::URLHashDownloadsMap( Clock const& clock, DatabaseConnectionPool& pool )
    : m_clock( clock ), m_pool( pool ), m_lifetime( kLifetimeSeconds ) {}

Potential<URLHashDownloadsMap::Entry> URLHashDownloadsMap::LookupByHash(
    Range<std::uint8_t const*> ) {
    return Potential<Entry>();
}

WhiteListedURLCache::WhiteListedURLCache( ThreadModel const& threadModel,
                                          Clock const& clock,
                                          DatabaseConnectionPool& pool )
    : m_clock( clock ),
      m_pool( pool ),
      m_idleLimit( kIdleLimitSeconds ),
      m_exact( threadModel ),
      m_regexes( threadModel ) {}

bool WhiteListedURLCache::IsWhiteListed( DownloadChunkID const& ) {
    return false;
}

void KDownloaderRunner::SetProcessTimeout( TimeDifference timeout ) {
    m_processTimeoutSeconds = timeout.Seconds();
}

KDownloaderRunner::KDownloaderRunner( std::string const& programPath,
                                      ChildProcessModel& childProcessModel,
                                      ThreadModel const& threadModel,
                                      StopEvent const& stopEvent )
    : m_programPath( programPath ),
      m_childProcessModel( childProcessModel ),
      m_downloads( threadModel ),
      m_stopEvent( stopEvent ) {}

KDownloaderRunner::~KDownloaderRunner() = default;

void KDownloaderRunner::TriggerDownload( std::string const&,
                                         std::string const&,
                                         boost::filesystem::path const&,
                                         boost::filesystem::path const& ) {}

bool KDownloaderRunner::IsDownloading( std::string const& ) const {
    return false;
}

void KDownloaderRunner::LaunchKDownloader( std::vector<std::string> const& ) {}

TimeDifference KDownloaderRunner::ProcessTimeout() const {
    return TimeDifference( m_processTimeoutSeconds.load() );
}
