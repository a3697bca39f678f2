// StringReporterMigration.h - moving an agent's older reported-string files into the
// reported-string database.

#pragma once

#include <map>
#include <string>

#include "Messages/StringReporterDatabase.h"

// Reads the old single file and the string state files of the strings directory (regular files
// named by digits only; links are not followed), writes every pair in one transaction, then
// removes exactly those files and their ".bak" backups. Single unreadable files are logged and
// removed all the same; a failure to list the directory or to update the database passes out
// and leaves every file for the next start.
void MigrateToStringReporterDatabase( std::string const& stringsDirectory,
                                      std::string const& oldFile,
                                      AbsoluteTime now,
                                      StringReporterDatabase& database );

// Removes a file, a missing one counting as removed; on failure adds the owner's write
// permission and tries once more. Logs failures and never throws.
void RemoveFileWithRetry( std::string const& path );

// Adds the pairs of one string state file; throws when it cannot be opened or read.
void MigrateStringStateFile( std::string const& path,
                             unsigned whatHash,
                             AbsoluteTime now,
                             std::map<StringReporterDatabase::Key, AbsoluteTime>& entries );
