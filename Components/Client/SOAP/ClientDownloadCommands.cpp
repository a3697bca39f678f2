// ClientDownloadCommands.cpp - the local API's download commands.

#include "Client/SOAP/ClientDownloadCommands.h"

#include <algorithm>

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include "Client/Downloads/DownloadManager.h"
#include "Client/KorvelClientSOAPTagData.h"
#include "Client/SOAP/ClientSOAPRequest.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Foundation/HTMLEscape.h"
#include "Foundation/StringHelpers.h"
#include "Messages/ValueComparators.h"

namespace {

char const NO_DOWNLOAD_NAME[] = "UrlRequestNoDownload";

// An option's number, or the default when it is absent, repeated or unreadable. The text is
// read as by GetElementText, whose escapes never touch a readable number.
std::uint32_t OptionNumber( KorvelClientSOAPTagData const* options,
                            char const* name,
                            std::uint32_t fallback ) {
    if ( options == nullptr ) {
        return fallback;
    }
    try {
        std::uint32_t value;
        if ( boost::conversion::try_lexical_convert( options->GetElementText( name ), value ) ) {
            return value;
        }
    } catch ( TooManyTagsWithSameName const& ) {
    }
    return fallback;
}

bool OptionFlag( KorvelClientSOAPTagData const* options, char const* name ) {
    return OptionNumber( options, name, 0 ) != 0;
}

std::string OptionText( KorvelClientSOAPTagData const* options, char const* name ) {
    if ( options == nullptr ) {
        return std::string();
    }
    try {
        return options->GetElementTextUnescaped( name );
    } catch ( TooManyTagsWithSameName const& ) {
        return std::string();
    }
}

// The one options element, or null when it is absent or repeated.
KorvelClientSOAPTagData const* FindOptions( KorvelClientSOAPTagData const& request ) {
    try {
        return &request.GetElementTag( "options" );
    } catch ( SOAPParsingException const& ) {
        return nullptr;
    }
}

std::string EchoedOptions( KorvelClientSOAPTagData const* options ) {
    return options == nullptr ? std::string( "<options></options>" ) : options->GetXML();
}

// Appends text escaped as HTMLEscapeString does; most texts need no escape and are copied as
// they are.
void AppendEscaped( std::string& out, std::string const& text ) {
    if ( text.find_first_of( "&<>\"'" ) == std::string::npos ) {
        out.append( text );
    } else {
        out.append( HTMLEscapeString( text ) );
    }
}

// The bytes of a download element besides its four texts.
constexpr std::size_t DOWNLOAD_OBJECT_TAGS = 75;

void AppendDownloadObject( std::string& out,
                           std::string const& url,
                           std::string const& name,
                           std::string const& path,
                           std::string const& status ) {
    out.append( "<download><url>" );
    AppendEscaped( out, url );
    out.append( "</url><name>" );
    AppendEscaped( out, name );
    out.append( "</name><path>" );
    AppendEscaped( out, path );
    out.append( "</path><status>" );
    AppendEscaped( out, status );
    out.append( "</status></download>" );
}

std::string DownloadObject( std::string const& url,
                            std::string const& name,
                            std::string const& path,
                            std::string const& status ) {
    std::string object;
    AppendDownloadObject( object, url, name, path, status );
    return object;
}

// Each download element with at least one child element, in document order.
template <typename F>
std::string ForEachDownload( KorvelClientSOAPTagData const& objectList, F f ) {
    std::string results;
    auto const found = objectList.children.find( "download" );
    if ( found == objectList.children.end() ) {
        return results;
    }
    for ( KorvelClientSOAPTagData const& download : found->second ) {
        if ( !download.children.empty() ) {
            if ( results.empty() ) {
                results = f( download );  // a listing's rows are taken over, not copied
            } else {
                results += f( download );
            }
        }
    }
    return results;
}

std::string CheckedURL( KorvelClientSOAPTagData const& download ) {
    std::string url = download.GetElementTextUnescaped( "url" );
    if ( url.size() > MAX_DOWNLOAD_URL_LENGTH ) {
        throw URLTooLong();
    }
    return url;
}

ClientSOAPServer& ServerOf( ClientSOAPSessionData& session ) {
    return *session.m_server;
}

struct Target {
    std::string url;
    std::string name;
    std::string path;
};

// The URL, the checked name and the path inside the download folder. A validated name has no
// slash and is neither "." nor "..", so the path never leaves the folder.
Target TargetOf( ClientSOAPSessionData& session,
                 KorvelClientSOAPTagData const& download,
                 bool noDownload,
                 bool urlRequired ) {
    Target target;
    target.url = download.GetElementTextUnescaped( "url" );
    if ( urlRequired && target.url.empty() ) {
        throw URLNotSpecified();
    }
    if ( target.url.size() > MAX_DOWNLOAD_URL_LENGTH ) {
        throw URLTooLong();
    }
    target.name = download.GetElementTextUnescaped( "name" );
    ValidateDownloadName( target.name, noDownload );
    target.path = ServerOf( session ).GetDownloadFolder() + "/" + target.name;
    return target;
}

// The echoed command and session lines that open every reply.
std::string ReplyHead( KorvelClientSOAPTagData const& request, bool capitalized ) {
    char const* const c = capitalized ? "Command" : "command";
    char const* const s = capitalized ? "Session" : "session";
    std::string reply;
    reply.append( "<" ).append( c ).append( ">" ).append( request.GetElementText( c ) );
    reply.append( "</" ).append( c ).append( ">\n<" ).append( s ).append( ">" );
    reply.append( request.GetElementText( s ) ).append( "</" ).append( s ).append( ">\n" );
    return reply;
}

std::string ChangeObjects( ClientSOAPSessionData& session,
                           KorvelClientSOAPTagData& request,
                           bool capitalized,
                           bool add ) {
    KorvelClientSOAPTagData const& objectList = request.GetElementTag( "object_list" );
    KorvelClientSOAPTagData const* const options = FindOptions( request );
    bool const noDownload = OptionFlag( options, "no_download_flag" );
    bool const unzip = add && OptionFlag( options, "unzip_flag" );
    std::string const results =
        ForEachDownload( objectList, [&]( KorvelClientSOAPTagData const& download ) {
            return add ? AddDownload( session, download, noDownload, unzip )
                       : DeleteDownload( session, download, noDownload );
        } );
    std::string reply = ReplyHead( request, capitalized );
    reply.append( objectList.GetXML() ).append( "\n" ).append( EchoedOptions( options ) );
    reply.append( "\n<ResultXML></ResultXML>\n<result_object>" ).append( results );
    reply.append( "</result_object>\n" );
    return reply;
}

}  // namespace

void RegisterClientSOAPCommands() {
    AddToCommandToFunctionMap( "DeleteObject", ClientSOAPDeleteObject );
    AddToCommandToFunctionMap( "AddObject", ClientSOAPAddObject );
    AddToCommandToFunctionMap( "GetObject", ClientSOAPGetObject );
}

void ValidateDownloadName( std::string& name, bool noDownload ) {
    if ( noDownload ) {
        if ( !name.empty() ) {
            throw NoDownloadFlagRequiresNoNameTag();
        }
        name = NO_DOWNLOAD_NAME;
        return;
    }
    if ( name.empty() ) {
        throw NameNotSpecified();
    }
    static char const* const reserved[] = { "UrlMapCache", "UrlMapCache.tmp", NO_DOWNLOAD_NAME,
                                            "Cache",       "config",          "logs",
                                            "temp" };
    for ( char const* word : reserved ) {
        if ( !BoostILexCompare( name, word ) && !BoostILexCompare( word, name ) ) {
            throw NameIsReserved();
        }
    }
    if ( name == "." || name == ".." ) {
        throw NameIsReserved();
    }
    if ( name.find_first_of( "/\\" ) != std::string::npos ) {
        throw NameMustNotContainSlashes();
    }
}

bool CompareDownloadStatusRows::operator()( std::vector<std::string> const& a,
                                            std::vector<std::string> const& b ) const {
    for ( int key : m_keys ) {
        unsigned const magnitude = key < 0 ? 0u - static_cast<unsigned>( key )
                                           : static_cast<unsigned>( key );
        std::size_t const column = magnitude >= 1 && magnitude <= 4 ? magnitude - 1 : 0;
        bool const ascending = key > 0;
        if ( BoostILexCompare( a[column], b[column] ) ) {
            return ascending;
        }
        if ( BoostILexCompare( b[column], a[column] ) ) {
            return !ascending;
        }
    }
    return false;
}

std::string AddDownload( ClientSOAPSessionData& session,
                         KorvelClientSOAPTagData const& download,
                         bool noDownload,
                         bool unzip ) {
    Target const target = TargetOf( session, download, noDownload, true );
    DownloadManager* const manager = ServerOf( session ).GetDownloadManager();
    std::string const status = manager == nullptr
                                   ? std::string( "ServiceNotReady" )
                                   : manager->AddURLWanted( target.url, target.path, unzip );
    return DownloadObject( target.url, target.name, target.path, status );
}

std::string DeleteDownload( ClientSOAPSessionData& session,
                            KorvelClientSOAPTagData const& download,
                            bool noDownload ) {
    Target const target = TargetOf( session, download, noDownload, true );
    DownloadManager* const manager = ServerOf( session ).GetDownloadManager();
    // The manager removes only a target it recorded for this URL and path.
    std::string const status = manager == nullptr
                                   ? std::string( "ServiceNotReady" )
                                   : manager->ClearURLWanted( target.url, target.path );
    return DownloadObject( target.url, target.name, target.path, status );
}

std::string GetDownload( ClientSOAPSessionData& session,
                         KorvelClientSOAPTagData const& download,
                         std::uint32_t rowStart,
                         std::uint32_t rowCount,
                         std::vector<int> const& sortKeys,
                         std::string const& filter,
                         bool noDownload ) {
    DownloadManager* const manager = ServerOf( session ).GetDownloadManager();
    if ( !CheckedURL( download ).empty() ) {
        Target const target = TargetOf( session, download, noDownload, true );
        std::string const status = manager == nullptr
                                       ? std::string( "ServiceNotReady" )
                                       : manager->GetURLStatus( target.url, target.path );
        return DownloadObject( target.url, target.name, target.path, status );
    }
    std::vector<std::vector<std::string>> rows;
    if ( manager != nullptr ) {
        rows = manager->GetURLStatuses();
    }
    if ( !filter.empty() ) {
        boost::regex const expression( filter, boost::regex::perl | boost::regex::icase );
        std::vector<std::vector<std::string>> kept;
        for ( auto& row : rows ) {
            if ( row.size() == 4 &&
                 std::any_of( row.begin(), row.end(), [&]( std::string const& column ) {
                     return boost::regex_match( column, expression );
                 } ) ) {
                kept.push_back( std::move( row ) );
            }
        }
        rows = std::move( kept );
    }
    if ( !sortKeys.empty() ) {
        std::sort( rows.begin(), rows.end(), CompareDownloadStatusRows( sortKeys ) );
    }
    std::uint64_t const end =
        std::min<std::uint64_t>( rows.size(), std::uint64_t( rowStart ) + rowCount );
    std::size_t size = 0;
    for ( std::uint64_t i = rowStart; i < end; ++i ) {
        std::vector<std::string> const& row = rows[i];
        size += DOWNLOAD_OBJECT_TAGS + row[0].size() + row[1].size() + row[2].size() +
                row[3].size();
    }
    std::string results;
    results.reserve( size );
    for ( std::uint64_t i = rowStart; i < end; ++i ) {
        std::vector<std::string> const& row = rows[i];
        AppendDownloadObject( results, row[0], row[1], row[2], row[3] );
    }
    return results;
}

std::string ClientSOAPAddObject( ClientSOAPSessionData& session,
                                 KorvelClientSOAPTagData& request,
                                 bool capitalized ) {
    return ChangeObjects( session, request, capitalized, true );
}

std::string ClientSOAPDeleteObject( ClientSOAPSessionData& session,
                                    KorvelClientSOAPTagData& request,
                                    bool capitalized ) {
    return ChangeObjects( session, request, capitalized, false );
}

std::string ClientSOAPGetObject( ClientSOAPSessionData& session,
                                 KorvelClientSOAPTagData& request,
                                 bool capitalized ) {
    KorvelClientSOAPTagData const& objectList = request.GetElementTag( "object_list" );
    // Kept apart from the request while the commands run.
    KorvelClientSOAPTagData const* const found = FindOptions( request );
    KorvelClientSOAPTagData options;
    if ( found != nullptr ) {
        options = *found;
    }
    KorvelClientSOAPTagData const* const given = found != nullptr ? &options : nullptr;
    std::uint32_t const rowStart = OptionNumber( given, "row_start", 0 );
    std::uint32_t const rowCount = OptionNumber( given, "row_count", 1000 );
    std::vector<int> sortKeys;
    MySplit( sortKeys, OptionText( given, "sort_order" ), ',' );
    std::string const filter = OptionText( given, "filter_string" );
    bool const lists = OptionFlag( given, "return_lists_flag" );
    bool const cdata = OptionFlag( given, "return_cdata_flag" );
    bool const noDownload = OptionFlag( given, "no_download_flag" );
    std::string results =
        ForEachDownload( objectList, [&]( KorvelClientSOAPTagData const& download ) {
            return GetDownload( session, download, rowStart, rowCount, sortKeys, filter,
                                noDownload );
        } );
    if ( lists ) {
        results = "<downloads>" + results + "</downloads>";
    }
    std::string reply = ReplyHead( request, capitalized );
    reply.append( "<ID>" ).append( request.GetElementText( "ID" ) ).append( "</ID>\n<IDType>" );
    reply.append( request.GetElementText( "IDType" ) ).append( "</IDType>\n<ContextID>" );
    reply.append( request.GetElementText( "ContextID" ) ).append( "</ContextID>\n" );
    reply.append( objectList.GetXML() ).append( "\n" ).append( EchoedOptions( given ) );
    if ( cdata ) {
        reply.append( "\n<ResultXML>\n<![CDATA[" ).append( results );
        reply.append( "]]>\n</ResultXML>\n<result_object></result_object>\n" );
    } else {
        reply.append( "\n<ResultXML></ResultXML>\n<result_object>" ).append( results );
        reply.append( "</result_object>\n" );
    }
    return reply;
}
