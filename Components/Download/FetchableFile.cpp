// FetchableFile.cpp - the source of one download, a remote URL or a UNC path, and the factory that
// chooses between them.

#include "Download/FetchableFile.h"

#include <boost/filesystem/operations.hpp>

#include "Config/AppConfig.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLCRL.h"
#include "Download/CRLDatabase.h"
#include "Download/FetchCRLs.h"
#include "Download/FetchWithProgress.h"
#include "Download/ProgressFile.h"
#include "Download/UNCFetchableFile.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/LogStream.h"
#include "Foundation/UnixFileSink.h"
#include "Runtime/PlatformTime.h"

FetchableFileFactory::FetchableFileFactory( CRLDatabase& crlDatabase,
                                            OptionalRef<ExternalCertificateStore> externalCertStore,
                                            bool enableFolderProgress )
    : m_crlDatabase( crlDatabase ),
      m_externalCertStore( externalCertStore ),
      m_enableFolderProgress( enableFolderProgress ) {}

std::unique_ptr<FetchableFile> FetchableFileFactory::Make(
    std::string const& source,
    std::string const& destination,
    Potential<ClientAuthentication> const& auth,
    AppConfig const& config,
    bool bypassProxy ) {
    if ( UNCFetchableFile::IsUNCPath( source ) ) {
        return std::make_unique<UNCFetchableFile>( source, destination, m_enableFolderProgress );
    }
    return std::make_unique<RemoteFetchableFile>( config, m_crlDatabase, source, destination, auth,
                                                  m_externalCertStore, bypassProxy );
}

RemoteFetchableFile::RemoteFetchableFile( AppConfig const& config,
                                          CRLDatabase& crlDatabase,
                                          std::string const& url,
                                          std::string const& destination,
                                          Potential<ClientAuthentication> const& auth,
                                          OptionalRef<ExternalCertificateStore> externalCertStore,
                                          bool bypassProxy )
    : FetchableFile( destination ),
      m_config( config ),
      m_crlDatabase( crlDatabase ),
      m_url( url ),
      m_loggedURL( CurlHelper::RemoveUserInfo( url ) ),
      m_auth( auth ),
      m_externalCertStore( externalCertStore ) {
    bool skip = false;
    if ( config.GetBoolOr( "DisableRemoteCRLCheck", false ) ) {
        KORVEL_LOG( 40, "All remote CRL checks are disabled" );
        skip = true;
    } else {
        std::string bypass = config.GetStringOr( "BypassCRLCheckHostList", "" );
        KORVEL_LOG( 40, "Bypass CRL list: " << ( bypass.empty() ? "Not set" : bypass ) );
        if ( !bypass.empty() && CurlHelper::URLMatchesHostList( m_url, bypass ) ) {
            KORVEL_LOG( 30, "Bypass CRL list matched." );
            skip = true;
        }
    }
    m_skipCRLCheck = skip;
    if ( bypassProxy ) {
        m_proxyMode = Curl::PROXY_BYPASS;
        KORVEL_LOG( 40, "Bypassing proxy for downloading from peer server." );
    }
    std::unique_ptr<Curl> head = FetchHead();
    if ( m_skipCRLCheck ) {
        return;
    }
    // Distribution points are taken only from a chain that verified: an unverified server could
    // otherwise make this process fetch any address it names.
    if ( !head->IsRemoteCertificateChainVerified() ) {
        return;
    }
    std::unique_ptr<CertificateChain> chain = head->GetRemoteCertificateChain();
    head.reset();
    if ( !chain ) {
        return;
    }
    std::uint32_t fetched =
        FetchCRLs( *chain, m_config, m_crlDatabase, PlatformTime::NowSystemTime() );
    if ( fetched > 0 ) {
        KORVEL_LOG( 40, "Found " << fetched << " CRLs to fetch / update. Re-fetching HEAD for URL "
                                 << m_loggedURL );
        FetchHead();
    }
}

std::unique_ptr<Curl> RemoteFetchableFile::FetchHead() {
    KORVEL_LOG( 40, "Fetching HEAD for URL " << m_loggedURL );
    std::unique_ptr<Curl> curl = MakeCurl( Curl::REQUEST_HEAD );
    curl->Fetch();
    m_headStatus = static_cast<int>( curl->m_responseCode );
    m_headHeaders = curl->m_responseHeaders;
    return curl;
}

std::unique_ptr<Curl> RemoteFetchableFile::MakeCurl( Curl::RequestMode mode ) {
    auto curl = std::make_unique<Curl>( m_url, mode, m_auth, m_config, m_proxyMode );
    curl->m_externalCertStore = m_externalCertStore;
    for ( auto const& crl : m_crlDatabase.GetAllCRLs() ) {
        curl->AddCRL( *crl );
    }
    return curl;
}

AbsoluteTime RemoteFetchableFile::SourceLastModifiedTime() {
    std::string const& text = m_headHeaders.GetHeaderValue( "last-modified" );
    if ( text.empty() ) {
        return AbsoluteTime();
    }
    return Time_t_to_AbsoluteTime( static_cast<long>( CurlHelper::GetCurlTime( text ) ) );
}

bool RemoteFetchableFile::Fetch( ProgressFile& progress ) {
    std::uint64_t total = 0;
    if ( CurlHelper::IsHTTPSuccess( m_headStatus ) || m_headStatus == 350 ) {
        unsigned long length = 0;
        if ( GetObjectFromString<unsigned long>( m_headHeaders.GetHeaderValue( "content-length" ),
                                                 length ) ) {
            total = length;
        }
    } else {
        KORVEL_LOG( 30, "Unable to fetch headers for " << m_loggedURL << ": HTTP " << m_headStatus
                                                       << ". Attempting download." );
    }
    boost::filesystem::path destination( m_path );
    boost::system::error_code error;
    if ( boost::filesystem::is_directory( destination, error ) ) {
        KORVEL_LOG( 0, "Requested temp file is an existing directory. Cannot proceed." );
        return false;
    }
    if ( destination.has_parent_path() &&
         !boost::filesystem::exists( destination.parent_path(), error ) ) {
        boost::filesystem::create_directories( destination.parent_path() );
    }
    UnixFileSink sink( m_path, UnixFileSink::Create );
    progress.Begin( ProgressFileNow(), total );
    KORVEL_LOG( 40,
                "Fetching URL " << m_loggedURL << "; progress file id=" << progress.m_fileIdLabel );
    bool fetched = false;
    {
        std::unique_ptr<Curl> curl = MakeCurl( Curl::REQUEST_GET );
        curl->SetDataSink( sink );
        fetched = CurlHelper::FetchWithProgress( *curl, progress,
                                                 CurlHelper::kProgressFileMinReportInterval );
    }
    if ( fetched ) {
        // The last report may have fallen within a second of the one stored before it; readers
        // of the record must see the transfer whole.
        progress.storeProgress();
        KORVEL_LOG( 40, "Download finished successfully." );
        return true;
    }
    boost::filesystem::remove( destination, error );
    return false;
}
