// CRLDatabase.cpp - storing, looking up and loading cached revocation lists.

#include "Download/CRLDatabase.h"

#include "Config/SQLiteStatement.h"
#include "Cryptosystem/OpenSSL/OpenSSLCRL.h"
#include "Foundation/LogStream.h"
#include "Foundation/OctetRangeSource.h"
#include "Foundation/StringSink.h"
#include "Runtime/Cryptosystem.h"

std::string CRLDatabaseSchema::GetSchemaNamespace() const {
    return "crl";
}

std::uint32_t CRLDatabaseSchema::GetLatestSchemaVersion() const {
    return 0;
}

std::string CRLDatabaseSchema::GetMigrationSQL( std::uint32_t version ) const {
    if ( version == 0 ) {
        return "CREATE TABLE crls ( id integer not null, url text not null, next_update integer "
               "not null, crl blob, UNIQUE( url ), PRIMARY KEY( id ));";
    }
    return "";
}

CRLDatabase::CRLDatabase( boost::filesystem::path const& file ) : SQLiteDatabase( file.string() ) {
    busyTimeout = TimeDifference( 5 );
    CRLDatabaseSchema().Migrate( *this );
    busyTimeout = TimeDifference( 5 );
}

bool CRLDatabase::NeedToFetch( std::string const& url, AbsoluteTime now ) {
    SQLiteStatement statement( *this,
                               "SELECT id FROM crls WHERE url = :url AND next_update > :now" );
    statement.BindStringParameter( ":url", url );
    statement.BindInt64Parameter( ":now", AbsoluteTime_to_int64_t( now ) );
    return !statement.Execute();
}

void CRLDatabase::AddCRL( std::string const& url, OpenSSLCRL const& crl ) {
    if ( !crl.IsVerified() ) {
        throw DetailedException( "Cannot cache a CRL whose signature has not been verified" );
    }
    StringSink sink;
    crl.WritePEM( sink );
    std::string const pem = sink.TakeString();
    SQLiteStatement statement(
        *this, "REPLACE into crls ( url, next_update, crl ) VALUES  (:url, :next_update, :crl )" );
    statement.BindStringParameter( ":url", url );
    statement.BindInt64Parameter( ":next_update", AbsoluteTime_to_int64_t( crl.GetNextUpdate() ) );
    auto const* bytes = reinterpret_cast<unsigned char const*>( pem.data() );
    statement.BindBlobParameter( ":crl", Range<unsigned char const*>( bytes, bytes + pem.size() ) );
    statement.Execute();
}

std::unique_ptr<OpenSSLCRL> CRLDatabase::LookupCRL( std::string const& url ) const {
    SQLiteStatement statement( *this, "SELECT crl FROM crls WHERE url = :url" );
    statement.BindStringParameter( ":url", url );
    if ( !statement.FetchNext() ) {
        return {};
    }
    return ReadCRLColumn( statement );
}

std::vector<std::unique_ptr<OpenSSLCRL>> CRLDatabase::GetAllCRLs() const {
    std::vector<std::unique_ptr<OpenSSLCRL>> crls;
    SQLiteStatement statement( *this, "SELECT id, crl FROM crls" );
    while ( statement.FetchNext() ) {
        try {
            crls.push_back( ReadCRLColumn( statement ) );
        } catch ( ... ) {
            LogStream log( 10, LogName::General, GetDynamicLogThreshold() );
            log << "Error parsing CRL database, id " << statement.GetColumnAsInt64( "id" ) << ": "
                << WhatOfCaughtException();
        }
    }
    return crls;
}

std::unique_ptr<OpenSSLCRL> ReadCRLColumn( SQLiteStatement& statement ) {
    OctetRangeSource source( statement.GetColumnAsBlob( "crl" ) );
    return KorvelCryptosystem()->ReadCRL( source );
}
