// SimpleUNCPath.cpp - a UNC text cut into server, share and the rest, written back with
// backslashes.

#include "Download/SimpleUNCPath.h"

SimpleUNCPath::SimpleUNCPath( std::string const& text ) {
    if ( text.size() < 3 ) {
        throw InvalidUNCPath( "Too Short: '" + text + "'" );
    }
    if ( ( text[0] != '/' && text[0] != '\\' ) || text[1] != text[0] ) {
        throw InvalidUNCPath( "Missing initial slashes" );
    }
    auto serverEnd = text.find_first_of( "/\\", 2 );
    if ( serverEnd == std::string::npos ) {
        throw InvalidUNCPath( "Missing slash after server name" );
    }
    m_server = text.substr( 2, serverEnd - 2 );
    if ( m_server.empty() ) {
        throw InvalidUNCPath( "Empty server" );
    }
    auto shareEnd = text.find_first_of( "/\\", serverEnd + 1 );
    m_share =
        text.substr( serverEnd + 1,
                     shareEnd == std::string::npos ? std::string::npos : shareEnd - serverEnd - 1 );
    if ( m_share.empty() ) {
        throw InvalidUNCPath( "Empty share" );
    }
    if ( shareEnd != std::string::npos ) {
        m_rest = text.substr( shareEnd + 1 );
    }
}

std::string SimpleUNCPath::GetFullPath() const {
    return "\\\\" + m_server + "\\" + m_share + "\\" + m_rest;
}
