// PackageLoading.cpp - the package loader: packages with their files, templates and parameters,
// signed and verified as the settings ask, swapped in whole.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/Owned.h"
#include "Foundation/StringUtilities.h"
#include "Logging/StatusRecorder.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "SQLAccess/SAException.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Settings/SettingsCache.h"

namespace {

using PackageMap = std::map<unsigned, PackageData>;
using PackageFileMap = std::map<unsigned, PackageFileData>;
using OwnedPublicKey = Owned<PublicKey*, DisposeByDeleting>;

// Thrown by a stop check that finds the stop requested: the load is abandoned silently.
struct LoadAbandoned {};

void StopCheck( StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        throw LoadAbandoned();
    }
}

// The packages that active actions run, with the sources of those that are derived.
KorvelDatabaseQuery const& ActiveActionPackagesQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery()
        .Postgres(
            "with content_ids as ( select content_id from actions where id >= ( select "
            "min(min_id) from min_active_action ) and content_id_type = 0 and content_id is not "
            "null )\nselect \n    p.id, p.name, p.command_line, p.command_line_timeout, "
            "p.last_update, p.source_id, p.process_group_flag, p.verify_group_id, "
            "p.verify_expire_seconds,     coalesce( (select cs.mr_group_id from content_set cs "
            "where cs.id = p.content_set_id), 0) as content_set_group_id, \n    ( select s.token "
            "from signatures s, packages_signatures ps where s.id = ps.signature_id and p.id = "
            "ps.package_id order by s.id desc LIMIT 1 ) as token\nfrom packages p \nwhere \n  id "
            "in ( \n          select content_id from content_ids \n          union \n          "
            "select source_id from packages where id in ( select content_id from content_ids ) \n"
            "        ) and \n  coalesce( deleted_flag, 0 ) = 0;\n" )
        .SQLServer(
            "with content_ids as ( select content_id from actions where id >= ( select "
            "min(min_id) from min_active_action ) and content_id_type = 0 and content_id is not "
            "null )\nselect \n    p.id, p.name, p.command_line, p.command_line_timeout, "
            "p.last_update, p.source_id, p.process_group_flag, p.verify_group_id, "
            "p.verify_expire_seconds,    coalesce( (select cs.mr_group_id from content_set cs "
            "where cs.id = p.content_set_id), 0) as content_set_group_id, \n    ( select top 1 "
            "s.token from signatures s, packages_signatures ps where s.id = ps.signature_id and "
            "p.id = ps.package_id order by s.id desc ) as token\nfrom packages p \nwhere \n  id "
            "in ( \n          select content_id from content_ids \n          union \n          "
            "select source_id from packages where id in ( select content_id from content_ids ) \n"
            "        ) and \n  isnull( deleted_flag, 0 ) = 0 \n" );
    return query;
}

// Every package that is not deleted: what content signing needs to see.
KorvelDatabaseQuery const& AllPackagesQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery()
        .Postgres(
            " select p.id, p.name as name, p.command_line, p.command_line_timeout, "
            "p.last_update, p.source_id, p.process_group_flag, p.verify_group_id, "
            "p.verify_expire_seconds, \n    coalesce( (select cs.mr_group_id from content_set cs "
            "where cs.id = p.content_set_id), 0) as content_set_group_id, \n    ( select s.token "
            "from signatures s, packages_signatures ps where s.id = ps.signature_id and p.id = "
            "ps.package_id order by s.id desc limit 1) as token\nfrom packages p where coalesce( "
            "deleted_flag, 0 ) = 0\n" )
        .SQLServer(
            " select p.id, p.name, p.command_line, p.command_line_timeout, p.last_update, "
            "p.source_id, p.process_group_flag, p.verify_group_id, p.verify_expire_seconds,     "
            "coalesce( (select cs.mr_group_id from content_set cs where cs.id = "
            "p.content_set_id), 0) as content_set_group_id, \n    ( select top 1 s.token from "
            "signatures s, packages_signatures ps where s.id = ps.signature_id and p.id = "
            "ps.package_id order by s.id desc ) as token\nfrom packages p where isnull( "
            "deleted_flag, 0 ) = 0 \n" );
    return query;
}

KorvelDatabaseQuery const& PackageFilesQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().All(
        "select ppf.package_id, pf.id as pfid, pf.hash,  ppf.file_name, pf.size, isnull( "
        "pf.download_identifier, '' ) as download_identifier, pf.source, pf.download_seconds from "
        "package_files pf, packages_package_files ppf   where pf.id = ppf.package_file_id and "
        "isnull( pf.deleted_flag, 0 ) = 0 ",
        KorvelDatabaseQuery::ReplaceIsNull );
    return query;
}

KorvelDatabaseQuery const& FileTemplatesQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().All(
        "select package_id, file_name, hash, source, download_seconds from package_file_templates "
        "where deleted_flag = 0",
        0 );
    return query;
}

KorvelDatabaseQuery const& ParameterValuesQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().All(
        "select package_id, name, value, type from package_parameter_values ", 0 );
    return query;
}

KorvelDatabaseQuery const& PackageSequencesQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().All(
        "SELECT ( SELECT max( sequence ) FROM packages ) as package_sequence, ( SELECT max( "
        "sequence ) FROM package_files ) as package_files_sequence, ( SELECT max( sequence ) FROM "
        "packages_package_files ) as packages_package_files_sequence",
        0 );
    return query;
}

void ReadPackages( SAConnection& connection,
                   KorvelDatabaseQuery const& query,
                   StopInterface& stop,
                   PackageMap& packages ) {
    SQLCommand command( connection, query );
    command.Execute();
    while ( command.FetchNext() ) {
        StopCheck( stop );
        PackageData package;
        package.id = command.GetNumeric( "id" );
        package.name = command.GetStringOr( "name", std::string() );
        package.command = command.GetStringOr( "command_line", std::string() );
        package.commandTimeout = command.GetNumericOr( "command_line_timeout", 0 );
        package.lastUpdate = command.GetAbsoluteTimeOr( "last_update", AbsoluteTime( 0 ) );
        package.lastUpdateSeconds = static_cast<std::int64_t>( package.lastUpdate.Seconds() );
        package.sourceId = command.GetNumericOr( "source_id", 0 );
        package.processGroupFlag = command.Field( "process_group_flag" ).asBool();
        package.verifyGroupId = command.GetNumericOr( "verify_group_id", 0 );
        package.verifyExpireSeconds = command.GetNumericOr( "verify_expire_seconds", 0 );
        package.contentSetGroupId = command.GetNumericOr( "content_set_group_id", 0 );
        package.signature = command.GetStringOr( "token", std::string() );
        unsigned const id = package.id;
        packages.insert_or_assign( id, std::move( package ) );
    }
}

// Every live file linked to some package enters the file map, also one of a package that was not
// loaded; a loaded package gets a copy in the order the rows arrive.
void ReadPackageFiles( SAConnection& connection,
                       StopInterface& stop,
                       PackageMap& packages,
                       PackageFileMap& files ) {
    SQLCommand command( connection, PackageFilesQuery() );
    command.Execute();
    while ( command.FetchNext() ) {
        StopCheck( stop );
        std::string identifier = command.GetStringOr( "download_identifier", std::string() );
        if ( identifier.size() > 5 && identifier.compare( 0, 6, "ERROR:" ) == 0 ) {
            identifier.clear();
        }
        PackageFileData file( command.GetStringOr( "hash", std::string() ),
                              command.GetStringOr( "file_name", std::string() ),
                              command.Field( "size" ).asULong(), identifier,
                              command.GetStringOr( "source", std::string() ),
                              command.GetNumericOr( "download_seconds", 0 ) );
        unsigned const packageFileId = command.GetNumeric( "pfid" );
        auto const package = packages.find( command.GetNumeric( "package_id" ) );
        PackageFileData const& stored =
            files.insert_or_assign( packageFileId, std::move( file ) ).first->second;
        if ( package != packages.end() ) {
            package->second.files.push_back( stored );
        }
    }
}

// Hands each row of a loaded package to add with that package; rows of other packages are
// skipped.
template <typename AddRow>
void ReadRowsOfLoadedPackages( SAConnection& connection,
                               KorvelDatabaseQuery const& query,
                               StopInterface& stop,
                               PackageMap& packages,
                               AddRow const& add ) {
    SQLCommand command( connection, query );
    command.Execute();
    while ( command.FetchNext() ) {
        StopCheck( stop );
        auto const package = packages.find( command.GetNumeric( "package_id" ) );
        if ( package != packages.end() ) {
            add( command, package->second );
        }
    }
}

void ReadFileTemplates( SAConnection& connection, StopInterface& stop, PackageMap& packages ) {
    ReadRowsOfLoadedPackages( connection, FileTemplatesQuery(), stop, packages,
                              []( SQLCommand& command, PackageData& package ) {
        package.fileTemplates.push_back( PackageFileTemplate(
            command.GetStringOr( "file_name", std::string() ),
            command.GetStringOr( "hash", std::string() ),
            command.GetStringOr( "source", std::string() ),
            command.GetNumericOr( "download_seconds", 0 ) ) );
    } );
}

// Any type but 0 fills the name and command only.
void ReadParameterValues( SAConnection& connection, StopInterface& stop, PackageMap& packages ) {
    ReadRowsOfLoadedPackages( connection, ParameterValuesQuery(), stop, packages,
                              []( SQLCommand& command, PackageData& package ) {
        PackageParameterValue::ParamType const type = command.GetNumericOr( "type", 0 ) == 0
                                                          ? PackageParameterValue::AllFields
                                                          : PackageParameterValue::NameAndCommand;
        package.parameterValues.push_back(
            PackageParameterValue( command.GetStringOr( "name", std::string() ),
                                   command.GetStringOr( "value", std::string() ), type ) );
    } );
}

// The four reads on one pooled connection. A failure of the reconnect or of a read is logged and
// rethrown; one of getting the connector only propagates.
void ReadPackageTables( DatabaseConnectionPool& pool,
                        bool allPackages,
                        StopInterface& stop,
                        PackageMap& packages,
                        PackageFileMap& files ) {
    DatabaseConnectionPool::Connection connector = pool.GetConection();
    MutexLock const lock = LockMutex( connector->GetMutex() );
    try {
        if ( !connector->IsConnected( lock ) ) {
            connector->Reconnect( lock );
        }
        SAConnection& connection = connector->GetConnection( lock );
        ReadPackages( connection, allPackages ? AllPackagesQuery() : ActiveActionPackagesQuery(),
                      stop, packages );
        ReadPackageFiles( connection, stop, packages, files );
        ReadFileTemplates( connection, stop, packages );
        ReadParameterValues( connection, stop, packages );
    } catch ( LoadAbandoned const& ) {
        throw;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error querying for package data: " << WhatOfCaughtException() );
        throw;
    }
}

// Signs the source packages that have no token yet, in ascending id order; the (id, token) pairs
// made.
std::vector<std::pair<unsigned, std::string>> SignPackages( PackageMap& packages,
                                                            AuthenticationCreator& signer,
                                                            StopInterface& stop ) {
    std::vector<std::pair<unsigned, std::string>> made;
    for ( auto& entry : packages ) {
        StopCheck( stop );
        PackageData& package = entry.second;
        if ( !package.signature.empty() || package.sourceId != 0 ) {
            continue;
        }
        package.signature = MakeTokenString( package.GetSignatureString(), signer );
        made.emplace_back( entry.first, package.signature );
    }
    return made;
}

// Stores the new tokens; a failure is logged and leaves the rest unwritten, since the next
// signing load signs those packages again.
void WriteSignatures( DatabaseConnectionPool& pool,
                      std::vector<std::pair<unsigned, std::string>> const& signatures,
                      StopInterface& stop ) {
    static KorvelDatabaseQuery const procedure =
        KorvelDatabaseQuery().Procedure( "insert_package_signature", ":package_id, :token" );
    try {
        if ( !StoreSignatureTokens( pool, procedure, "package_id", signatures, stop ) ) {
            throw LoadAbandoned();
        }
    } catch ( LoadAbandoned const& ) {
        throw;
    } catch ( SAException const& error ) {
        KORVEL_LOG( 0, "SQLNetConfig: error writing package signature to database: "
                           << SQLErrorMessage( error ) );
    } catch ( ... ) {
        KORVEL_LOG( 0, "SQLNetConfig: error writing package signature to database: "
                           << WhatOfCaughtException() );
    }
}

// The packages whose signature verifies under one of the keys: a source package by its own
// signature, a derived one by its source's and its derivation. An exception ends the walk with
// what passed before it.
PackageMap VerifyPackages( PackageMap& packages,
                           std::vector<PublicKey*>& keys,
                           StopInterface& stop ) {
    PackageMap verified;
    try {
        for ( auto& entry : packages ) {
            StopCheck( stop );
            PackageData& package = entry.second;
            if ( package.sourceId == 0 ) {
                if ( package.VerifySignature( keys ) ) {
                    verified.emplace( entry.first, package );
                } else {
                    KORVEL_LOG( 10, "Failed to verify package signature." );
                }
                continue;
            }
            auto const source = packages.find( package.sourceId );
            if ( source == packages.end() ) {
                continue;
            }
            if ( package.VerifySignature( keys, source->second ) ) {
                verified.emplace( entry.first, package );
            } else {
                KORVEL_LOG( 10, "Failed to verify derived package signature." );
            }
        }
    } catch ( LoadAbandoned const& ) {
        throw;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception thrown when verifying packages. " << WhatOfCaughtException() );
    }
    return verified;
}

}  // namespace

std::string MakeTokenString( std::string const& text, AuthenticationCreator& creator ) {
    std::vector<std::uint8_t> buffer( creator.MaximumTokenSize(), 0 );
    SplitRange<std::uint8_t*> const token =
        creator.CreateToken( SplitRange<std::uint8_t*>( AllAsArray( buffer ) ), AsOctets( text ) );
    return MakeHexString( Range<std::uint8_t const*>( token.Fore().begin(), token.Fore().end() ) );
}

void SQLNetConfig::DoLoadPackages( StopInterface& stop ) {
    try {
        StopCheck( stop );
        m_packageStatus->NewRecord();
        m_packageStatus->AddMessage( "Loading Packages." );
        KORVEL_LOG( 80, "Begin Loading Packages." );
        unsigned const interval =
            GetGlobalSettingsCache().GetUInt32SettingValue( "load_packages_interval", 1 );
        StopCheck( stop );

        bool signContent = false;
        bool signedContentRequired = false;
        std::vector<OwnedPublicKey> keyCopies;
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            signContent = m_signContent;
            signedContentRequired = m_signedContentRequired;
            if ( signedContentRequired ) {
                for ( auto const& key : m_contentKeys ) {
                    keyCopies.emplace_back( key->NewClone() );
                }
            }
        }
        StopCheck( stop );

        m_packageStatus->AddMessage( "Fetching packages from the database." );
        PackageMap packages;
        PackageFileMap files;
        ReadPackageTables( m_pool, signContent, stop, packages, files );
        StopCheck( stop );
        m_packageStatus->AddProperty( "Packages Loaded", static_cast<unsigned>( packages.size() ) );
        m_packageStatus->AddProperty( "Package Files Loaded", static_cast<unsigned>( files.size() ) );

        if ( signContent ) {
            m_packageStatus->AddMessage( "Signing packages that require it." );
            std::vector<std::pair<unsigned, std::string>> made;
            {
                Owned<AuthenticationCreator*, DisposeByDeleting> const signer =
                    m_pusher.MakeContentSigner();
                made = SignPackages( packages, *signer, stop );
            }
            m_packageStatus->AddProperty( "New Signatures Created",
                                          static_cast<unsigned>( made.size() ) );
            if ( !made.empty() ) {
                WriteSignatures( m_pool, made, stop );
            }
        }

        StopCheck( stop );
        if ( signedContentRequired ) {
            m_packageStatus->AddMessage( "Signed content required.  Verifying signatures." );
            std::vector<PublicKey*> keys;
            for ( OwnedPublicKey const& key : keyCopies ) {
                keys.push_back( key.Get() );
            }
            PackageMap verified = VerifyPackages( packages, keys, stop );
            keyCopies.clear();
            m_packageStatus->AddProperty( "Verified Package Count",
                                          static_cast<unsigned>( verified.size() ) );
            packages.swap( verified );
        }

        StopCheck( stop );
        m_loadPackagesInterval = interval;
        {
            WriteLock const lock = LockForWriting( *m_contentLock );
            m_packages.swap( packages );
            m_packageFiles.swap( files );
        }
        m_packagesLoaded = 1;
        m_packageStatus->AddMessage( "Done loading packages." );
        KORVEL_LOG( 80, "End Loading Packages." );
    } catch ( LoadAbandoned const& ) {
    }
}

bool SQLNetConfig::GetPackagesDirtyFlag( SAConnection& connection ) {
    SQLCommand command( connection, PackageSequencesQuery() );
    command.Execute();
    if ( !command.FetchNext() ) {
        return false;
    }
    SQLTimestamp const seen[3] = {
        SQLTimestamp( command.Field( "package_sequence" ) ),
        SQLTimestamp( command.Field( "package_files_sequence" ) ),
        SQLTimestamp( command.Field( "packages_package_files_sequence" ) ),
    };
    bool changed = false;
    for ( unsigned i = 0; i < 3; ++i ) {
        changed = changed || m_lastPackageSequences[i] < seen[i];
    }
    if ( changed ) {
        for ( unsigned i = 0; i < 3; ++i ) {
            m_lastPackageSequences[i] = seen[i];
        }
    }
    return changed;
}

void SQLNetConfig::SetContentSigningForTesting( bool sign,
                                                bool required,
                                                std::vector<OwnedPublicKey> keys ) {
    WriteLock const lock = LockForWriting( *m_contentLock );
    m_signContent = sign;
    m_signedContentRequired = required;
    m_contentKeys = std::move( keys );
}

std::map<unsigned, PackageData> SQLNetConfig::GetPackagesForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_packages;
}

std::map<unsigned, PackageFileData> SQLNetConfig::GetPackageFilesForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return m_packageFiles;
}

std::map<std::string, std::string> SQLNetConfig::GetPackageStatusForTesting() const {
    std::map<std::string, std::string> status;
    StatusRecorder::StatusRecord const record = m_packageStatus->GetCurrentRecord();
    for ( auto const& property : record.GetProperties() ) {
        status[property.key] = property.value;
    }
    return status;
}
