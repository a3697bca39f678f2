// URLAuthMap.cpp - building the credential map from settings and finding a URL's credentials.

#include "Download/URLAuthMap.h"

#include <memory>

#include "Config/AppConfigUtil.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/SSLIdentity.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/OctetRangeSource.h"
#include "Foundation/StringHelpers.h"
#include "Runtime/Cryptosystem.h"

namespace {

void AddCertificateEntry( URLAuthMap& map,
                          std::string const& url,
                          std::string const& certificate,
                          ProtectedString const& privateKey ) {
    Cryptosystem const& cryptosystem = *KorvelCryptosystem();
    OctetRangeSource keySource( privateKey.GetProtectedData().GetUnsafeDataRange() );
    std::unique_ptr<PrivateKey> key(
        cryptosystem.NewPrivateKey( keySource, Range<std::uint8_t const*>() ) );
    auto const* bytes = reinterpret_cast<std::uint8_t const*>( certificate.data() );
    OctetRangeSource certificateSource(
        Range<std::uint8_t const*>( bytes, bytes + certificate.size() ) );
    std::unique_ptr<CertificateCollection> collection(
        cryptosystem.NewCertificateCollection( certificateSource ) );
    std::unique_ptr<SSLIdentity> identity( cryptosystem.NewSSLIdentity( *key, *collection ) );
    map.AddEntry( url, *identity );
}

}  // namespace

URLAuthMap::URLAuthMap( std::vector<std::map<std::string, AppConfigValue>> const& entries ) {
    for ( auto const& entry : entries ) {
        Potential<std::string> const url = AppConfigUtil::ExtractString( entry, "URL" );
        if ( !url.Exists() ) {
            KORVEL_LOG( 10,
                        "Skipping invalid auth value: missing configuration 'url' string config" );
            continue;
        }
        Potential<std::string> const user = AppConfigUtil::ExtractString( entry, "User" );
        if ( user.Exists() ) {
            Potential<ProtectedString> const pass =
                AppConfigUtil::ExtractProtectedString( entry, "Pass" );
            if ( pass.Exists() ) {
                AddEntry( url.Get(), user.Get(), pass.Get() );
            } else {
                KORVEL_LOG( 10,
                            "Skipping invalid basic auth value: missing configuration 'Pass' "
                            "string config" );
            }
            continue;
        }
        Potential<std::string> const certificate =
            AppConfigUtil::ExtractString( entry, "Certificate" );
        if ( !certificate.Exists() ) {
            continue;
        }
        Potential<ProtectedString> const privateKey =
            AppConfigUtil::ExtractProtectedString( entry, "PrivateKey" );
        if ( !privateKey.Exists() ) {
            KORVEL_LOG( 10,
                        "Skipping invalid certificate auth value: missing configuration "
                        "'PrivateKey' string config" );
            continue;
        }
        try {
            AddCertificateEntry( *this, url.Get(), certificate.Get(), privateKey.Get() );
        } catch ( ... ) {
            KORVEL_LOG( 10, "Skipping invalid certificate auth: cannot read key/certificate: "
                                << WhatOfCaughtException() );
        }
    }
}

void URLAuthMap::AddEntry( std::string const& url, ClientAuthentication const& credentials ) {
    try {
        m_entries[SimpleURL( url, SimpleURL::kAbsolute )] = credentials;
    } catch ( SimpleURL::InvalidURL const& ) {
        KORVEL_LOG( 10, "URL failed to parse, skipping adding auth entry: " << url );
    }
}

void URLAuthMap::AddEntry( std::string const& url,
                           std::string const& user,
                           ProtectedString const& password ) {
    AddEntry( url, ClientAuthentication( UserAndPass( user, password ) ) );
}

void URLAuthMap::AddEntry( std::string const& url, SSLIdentity const& identity ) {
    AddEntry( url, ClientAuthentication( ClientCertificateAuth( identity ) ) );
}

Potential<ClientAuthentication> URLAuthMap::Lookup( std::string const& url ) const {
    SimpleURL wanted;
    try {
        wanted = SimpleURL( url, SimpleURL::kAbsolute );
    } catch ( SimpleURL::InvalidURL const& ) {
        KORVEL_LOG( 10, "URL failed to parse, skipping auth lookup: " << url );
        return {};
    }
    ClientAuthentication const* best = nullptr;
    std::size_t bestLength = 0;
    for ( auto const& [entry, credentials] : m_entries ) {
        if ( best != nullptr && entry.text.size() <= bestLength ) {
            continue;
        }
        if ( !EqualIgnoringCase( entry.scheme, wanted.scheme ) ||
             !EqualIgnoringCase( entry.host, wanted.host ) || entry.port != wanted.port ) {
            continue;
        }
        if ( ( !entry.query.empty() && entry.query != wanted.query ) ||
             ( !entry.fragment.empty() && entry.fragment != wanted.fragment ) ) {
            continue;
        }
        if ( wanted.path.compare( 0, entry.path.size(), entry.path ) != 0 ) {
            continue;
        }
        best = &credentials;
        bestLength = entry.text.size();
    }
    if ( best == nullptr ) {
        return {};
    }
    return Potential<ClientAuthentication>( *best );
}
