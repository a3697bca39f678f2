// DownloaderCommandLine.cpp - the downloader program's command line and the server settings it
// reads.

#include "Download/DownloaderCommandLine.h"

#include <sqlite3.h>

#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteStatement.h"
#include "Foundation/PercentEncoding.h"
#include "Foundation/StringHelpers.h"

namespace {

std::string Decoded( std::string const& text, char const* what ) {
    std::string decoded;
    try {
        decoded = PercentDecodeString( text, false );
    } catch ( ... ) {
        // The decoder's exceptions may quote their input, a URL with credentials perhaps.
        throw InvalidDownloaderCommandLine( std::string( "bad percent encoding in the " ) + what );
    }
    if ( decoded.empty() ) {
        throw InvalidDownloaderCommandLine( std::string( "empty " ) + what );
    }
    if ( decoded.find( '\0' ) != std::string::npos ) {
        throw InvalidDownloaderCommandLine( std::string( "NUL in the " ) + what );
    }
    return decoded;
}

bool IsContentHash( std::string const& hash ) {
    if ( hash.size() != 64 ) {
        return false;
    }
    for ( char c : hash ) {
        bool const hex = ( c >= '0' && c <= '9' ) || ( c >= 'a' && c <= 'f' ) ||
                         ( c >= 'A' && c <= 'F' );
        if ( !hex ) {
            return false;
        }
    }
    return true;
}

}  // namespace

DownloaderCommand ParseDownloaderCommandLine( std::vector<std::string> const& arguments ) {
    if ( ( arguments.size() != 5 && arguments.size() != 6 ) || arguments[0] != "download" ) {
        throw InvalidDownloaderCommandLine(
            "expected: download <progress file> <url> <hash|0> <upload hosts file> "
            "[private-hosts=<hosts>]" );
    }
    DownloaderCommand command;
    command.progressFile = Decoded( arguments[1], "progress file" );
    command.url = Decoded( arguments[2], "URL" );
    command.hash = Decoded( arguments[3], "hash" );
    command.uploadHostsFile = Decoded( arguments[4], "upload hosts file" );
    if ( arguments.size() == 6 ) {
        std::string const prefix = "private-hosts=";
        if ( arguments[5].compare( 0, prefix.size(), prefix ) != 0 ) {
            throw InvalidDownloaderCommandLine( "the sixth argument is not private-hosts=" );
        }
        command.refusePrivateTargets = true;
        std::string const hosts = arguments[5].substr( prefix.size() );
        if ( !hosts.empty() ) {
            for ( std::string const& host : MySplit( Decoded( hosts, "private hosts" ), "," ) ) {
                if ( !host.empty() ) {
                    command.privateHostsAllowed.insert( host );
                }
            }
        }
    }
    if ( command.hash != "0" && !IsContentHash( command.hash ) ) {
        throw InvalidDownloaderCommandLine( "the hash is neither 0 nor 64 hexadecimal digits" );
    }
    return command;
}

std::string ReadTrustedHostList( std::string const& settingsPath ) {
    SQLiteDatabase database( settingsPath, SQLITE_OPEN_READONLY );
    SQLiteStatement statement( database,
                               "select value_string from app_config_config where key = "
                               "'TrustedHostList' and deleted_flag = 0 and value_string is not null" );
    return statement.FetchNext() ? statement.GetColumnAsString( "value_string" ) : std::string();
}
