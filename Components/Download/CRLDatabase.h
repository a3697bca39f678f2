// CRLDatabase.h - the cache of downloaded certificate revocation lists, keyed by the URL each
// came from.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteSchema.h"
#include "Runtime/AbsoluteTime.h"

class OpenSSLCRL;
class SQLiteStatement;

class CRLDatabaseSchema : public SQLiteSchema {
public:
    std::string GetSchemaNamespace() const override;
    std::uint32_t GetLatestSchemaVersion() const override;
    std::string GetMigrationSQL( std::uint32_t version ) const override;
};

// Used by one thread at a time; other processes may share the file, whose locks are waited out
// for up to 5 seconds. Statement failures are the SQLite layer's exceptions.
class CRLDatabase : public SQLiteDatabase {
public:
    explicit CRLDatabase( boost::filesystem::path const& file );

    // True unless a list for the URL is stored whose next update is later than now.
    bool NeedToFetch( std::string const& url, AbsoluteTime now );

    // Stores the list in PEM form, replacing the URL's row. Only a list whose signature has been
    // verified against its issuer is cached (DetailedException "Cannot cache a CRL whose
    // signature has not been verified"), so that a forged list never outlives the fetch that
    // brought it.
    void AddCRL( std::string const& url, OpenSSLCRL const& crl );

    // Empty when no row exists; a stored list that cannot be read throws the parse error.
    std::unique_ptr<OpenSSLCRL> LookupCRL( std::string const& url ) const;

    // Every readable list; an unreadable row is logged and skipped.
    std::vector<std::unique_ptr<OpenSSLCRL>> GetAllCRLs() const;
};

// The list in the current row's "crl" column.
std::unique_ptr<OpenSSLCRL> ReadCRLColumn( SQLiteStatement& statement );
