// APIFileRequestHandler.cpp - a file of the folder, its content type from its extension.

#include "SOAP/Server/APIFileRequestHandler.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/StringUtilities.h"
#include "HTTP/HTTPCodes.h"
#include "HTTP/HTTPResponse.h"

namespace {

// Empty when the path cannot be resolved.
std::string Canonical( std::string const& path ) {
    std::unique_ptr<char, decltype( &free )> resolved( realpath( path.c_str(), nullptr ), &free );
    return resolved ? std::string( resolved.get() ) : std::string();
}

std::string ContentType( std::string const& path ) {
    struct {
        char const* extension;
        char const* type;
    } const types[] = {
        { ".html", "text/html" },
        { ".htm", "text/html" },
        { ".txt", "text/plain" },
        { ".css", "text/css" },
        { ".js", "application/javascript" },
        { ".json", "application/json" },
        { ".xml", "text/xml" },
        { ".png", "image/png" },
        { ".svg", "image/svg+xml" },
        { ".ico", "image/x-icon" },
    };

    std::size_t const dot = path.rfind( '.' );
    if ( dot != std::string::npos && path.find( '/', dot ) == std::string::npos ) {
        std::string const extension = path.substr( dot );
        for ( auto const& type : types ) {
            if ( extension == type.extension ) {
                return type.type;
            }
        }
    }
    return "application/octet-stream";
}

}  // namespace

bool APIFileRequestHandler::HandleFileRequest( SendFunction const&,
                                               HTTPRequest const&,
                                               HTTPResponse& response,
                                               std::string const& folder,
                                               std::string const& relativePath ) {
    std::string const root = Canonical( folder );
    std::string const file = root.empty() ? root : Canonical( folder + "/" + relativePath );

    struct stat status {};

    bool const inside = !file.empty() && file.size() > root.size() &&
                        file.compare( 0, root.size(), root ) == 0 && file[root.size()] == '/';
    if ( !inside || stat( file.c_str(), &status ) != 0 || !S_ISREG( status.st_mode ) ) {
        response.m_statusCode = HTTP::NotFound;
        response.m_body = "HTTP 404: Not found.";
        return false;
    }
    response.m_body = FileToString( file );
    response.m_headers.SetHeader( HTTPHeaders::ContentType, ContentType( file ) );
    response.m_statusCode = HTTP::OK;
    m_filesServed.fetch_add( 1 );
    return false;
}

void APIFileRequestHandler::GetDiagnostics( ServerDiagnosticData& data ) const {
    data.AddKeyValue( "Files Served", static_cast<unsigned long>( m_filesServed.load() ) );
}
