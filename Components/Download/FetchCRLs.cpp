// FetchCRLs.cpp - fetching the revocation lists a server's certificate chain points to.

#include "Download/FetchCRLs.h"

#include <set>
#include <string>

#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/CertificateExtension.h"
#include "Cryptosystem/OpenSSL/OpenSSLCRL.h"
#include "Download/CRLDatabase.h"
#include "Download/Curl.h"
#include "Foundation/LogStream.h"
#include "Foundation/OctetRangeSource.h"
#include "Foundation/OctetSink.h"
#include "Foundation/StringHelpers.h"
#include "Runtime/Cryptosystem.h"

namespace {

// Collects a response body, refusing one that grows past the limit.
class CappedSink : public OctetSink {
public:
    void Write( Range<std::uint8_t const*> octets ) override {
        if ( m_bytes.size() + octets.size() > kMaxCRLSize ) {
            throw DetailedException( "CRL larger than " + std::to_string( kMaxCRLSize ) +
                                     " bytes" );
        }
        m_bytes.insert( m_bytes.end(), octets.begin(), octets.end() );
    }

    void End() override {}

    std::vector<std::uint8_t> m_bytes;
};

bool IsWebURL( std::string const& url ) {
    std::string scheme = url.substr( 0, url.find( "://" ) );
    return url.find( "://" ) != std::string::npos &&
           ( EqualIgnoringCase( scheme, "http" ) || EqualIgnoringCase( scheme, "https" ) );
}

// The certificate of the chain that issued the list, or null.
Certificate const* FindIssuer( CertificateChain const& chain, OpenSSLCRL const& crl ) {
    for ( unsigned i = 0; i < chain.GetCertificateCount(); ++i ) {
        if ( chain.GetCertificate( i ).GetSubject().Equals( crl.GetIssuer() ) ) {
            return &chain.GetCertificate( i );
        }
    }
    return nullptr;
}

}  // namespace

std::uint32_t FetchCRLs( CertificateChain const& chain,
                         AppConfig const& settings,
                         CRLDatabase& database,
                         AbsoluteTime now ) {
    std::set<std::string> urls;
    for ( unsigned i = 0; i < chain.GetCertificateCount(); ++i ) {
        Certificate const& certificate = chain.GetCertificate( i );
        if ( certificate.HasExtension( "crlDistributionPoints" ) ) {
            CRLDistributionPoints points(
                certificate.GetExtension( "crlDistributionPoints" ).GetEncodedValue() );
            urls.insert( points.GetURLs().begin(), points.GetURLs().end() );
        }
    }
    std::uint32_t count = 0;
    for ( auto const& url : urls ) {
        // A certificate names the place; only the web protocols are used to go there.
        if ( !IsWebURL( url ) ) {
            KORVEL_LOG( 30, "Skipping CRL distribution point that is not http or https: "
                                << CurlHelper::RemoveUserInfo( url ) );
            continue;
        }
        if ( !database.NeedToFetch( url, now ) ) {
            KORVEL_LOG( 60,
                        "Skipping already up-to-date CRL : " << CurlHelper::RemoveUserInfo( url ) );
            continue;
        }
        KORVEL_LOG( 40, "Fetching CRL: " << CurlHelper::RemoveUserInfo( url ) );
        CappedSink sink;
        {
            Curl curl( url, Curl::REQUEST_GET, {}, settings, Curl::PROXY_FROM_SETTINGS );
            curl.SetDataSink( sink );
            bool fetched = false;
            try {
                fetched = curl.Fetch();
            } catch ( ... ) {
                KORVEL_LOG( 10, "CRL fetch failed: " << WhatOfCaughtException() );
            }
            if ( !fetched ) {
                throw DetailedException( "Failed to fetch CRL distribution point: " +
                                         CurlHelper::RemoveUserInfo( url ) );
            }
        }
        OctetRangeSource source( Range<std::uint8_t const*>(
            sink.m_bytes.data(), sink.m_bytes.data() + sink.m_bytes.size() ) );
        std::unique_ptr<OpenSSLCRL> crl = KorvelCryptosystem()->ReadCRL( source );
        // Only a list signed by a certificate of the chain is kept.
        Certificate const* issuer = FindIssuer( chain, *crl );
        if ( issuer == nullptr ) {
            KORVEL_LOG( 10, "CRL from " << CurlHelper::RemoveUserInfo( url )
                                        << " was not issued by a certificate of the chain" );
            continue;
        }
        crl->Verify( *issuer );
        database.AddCRL( url, *crl );
        ++count;
    }
    return count;
}
