// ClientSOAPRequestTest.cpp - request bodies of the local API: their envelopes and errors, the
// session check, and the download commands over the agent's real download manager.

#include <fstream>
#include <algorithm>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Client/SOAP/ClientDownloadCommands.h"
#include "SOAPTestSupport.h"
#include "TestSupport/CapturedLog.h"

using namespace SOAPTesting;

namespace {

std::string const HEAD = "HTTP/1.0 200 OK\nContent-Type: text/xml; charset=utf-8\nContent-Length: ";
std::string const ENVELOPE =
    "<?xml version=\"1.0\"?>\n<soap:Envelope "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<soap:Body "
    "xmlns:t=\"urn:KorvelSOAP\">\n";

std::string ErrorContent( std::string const& error, bool capitalized ) {
    std::string const c = capitalized ? "Command" : "command";
    std::string const s = capitalized ? "Session" : "session";
    return "<" + c + ">ERROR: " + error + "</" + c + ">\n<" + s + ">0</" + s +
           ">\n<object_list></object_list>\n<options></options>\n<ResultXML></ResultXML>\n"
           "<result_object></result_object>\n";
}

std::string Wrapped( std::string const& content, bool request ) {
    std::string const body = ENVELOPE + ( request ? "<t:Response><return>" : "<t:return>" ) +
                             content +
                             ( request ? "</return></t:Response>\n" : "</t:return>" ) +
                             "</soap:Body>\n</soap:Envelope>\n";
    return HEAD + std::to_string( body.size() ) + "\n\n" + body;
}

class ClientSOAPRequestTest : public SOAPFixture {
protected:
    ClientSOAPRequestTest() { Make( false ); }

    std::string Object( std::string const& url,
                        std::string const& name,
                        std::string const& status ) {
        std::string const path = name == "[no download]" ? name : DownloadFolder() + "/" + name;
        return "<download><url>" + url + "</url><name>" + name + "</name><path>" + path +
               "</path><status>" + status + "</status></download>";
    }

    // The content of the answer to a GetObject listing with the options.
    std::string Listing( std::string const& options ) {
        std::string const answer = Body( Process(
            Request( "GetObject", "", "<object_list><download><url></url></download></object_list>"
                                      "<options>" +
                                          options + "</options>" ) ) );
        std::size_t const start = answer.find( "<result_object>" );
        std::size_t const end = answer.find( "</result_object>" );
        return answer.substr( start + 15, end - start - 15 );
    }
};

}  // namespace

TEST_F( ClientSOAPRequestTest, EnvelopesAndErrorsAreExact ) {
    RegisterClientSOAPCommands();
    std::string const listing = "<object_list></object_list>";
    std::string const plainGet =
        "<command>GetObject</command>\n<session></session>\n<ID></ID>\n<IDType></IDType>\n"
        "<ContextID></ContextID>\n<object_list></object_list>\n<options></options>\n"
        "<ResultXML></ResultXML>\n<result_object></result_object>\n";
    struct {
        std::string body;
        std::string answer;
    } const cases[] = {
        { Request( "GetObject", "", listing ), Wrapped( plainGet, false ) },
        { "<Request>" + Request( "GetObject", "", listing ) + "</Request>",
          Wrapped( plainGet, true ) },
        // Any prefix of the API's namespace, inside a SOAP envelope.
        { "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\" "
          "xmlns:k=\"urn:KorvelSOAP\"><e:Body><k:korvel_soap_request><k:command>GetObject</"
          "k:command><k:object_list/></k:korvel_soap_request></e:Body></e:Envelope>",
          Wrapped( plainGet, false ) },
        // Another namespace never matches.
        { "<k:korvel_soap_request xmlns:k=\"urn:Other\"><k:command>GetObject</k:command>"
          "</k:korvel_soap_request>",
          Wrapped( ErrorContent( "500 Internal Server Error\n\nNo command\n", true ), false ) },
        { "", Wrapped( ErrorContent( "500 Internal Server Error\n\nXML Parse Error\n", false ),
                       false ) },
        { "<!DOCTYPE r [<!ENTITY e \"x\">]><r/>",
          Wrapped( ErrorContent( "500 Internal Server Error\n\nXML Parse Error: Exception: Illegal "
                                 "ENTITY declaration found.  ENTITY declarations are not allowed "
                                 "in SOAP\n",
                                 false ),
                   false ) },
        // A document type without entities is accepted.
        { "<!DOCTYPE korvel_soap_request [<!ELEMENT x ANY>]>" +
              Request( "GetObject", "", listing ),
          Wrapped( plainGet, false ) },
        { Request( " GetObject", "", listing ),
          Wrapped( ErrorContent( "500 Internal Server Error\n\nUnknown command\n", false ),
                   false ) },
        { "<korvel_soap_request><Command>Nothing</Command></korvel_soap_request>",
          Wrapped( ErrorContent( "500 Internal Server Error\n\nUnknown command\n", true ),
                   false ) },
        { "<korvel_soap_request><command>A</command><command>B</command></korvel_soap_request>",
          Wrapped( ErrorContent( "500 Internal Server Error\n\nXML Parse Error: Exception: "
                                 "TooManyTagsWithSameName: More than one XML tag with the same "
                                 "name was provided when only one was expected.\n",
                                 false ),
                   false ) },
        // The exception's text is escaped.
        { "<korvel_soap_request><command>GetObject</command></korvel_soap_request>",
          Wrapped( ErrorContent( "500 Internal Server Error\n\nXML Parse Error: Exception: "
                                 "TagNotFound: The expected XML tag was not found. object_list\n",
                                 false ),
                   false ) },
        { "<a></b>", Wrapped( ErrorContent( "500 Internal Server Error\n\nXML Parse Error\n",
                                            false ),
                              false ) },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.body );
        EXPECT_EQ( c.answer, Process( c.body ) );
    }
    EXPECT_NE( std::string::npos,
               Process( "<korvel_soap_request><command>x&lt;&amp;</command></korvel_soap_request>" )
                   .find( "<command>ERROR: 500 Internal Server Error\n\nUnknown command\n" ) );
}

TEST_F( ClientSOAPRequestTest, DeepNestingIsRefusedBeforeTheTreeGrows ) {
    std::string body;
    for ( int i = 0; i < 100000; ++i ) {
        body += "<a>";
    }
    EXPECT_NE( std::string::npos,
               Process( body ).find( "XML Parse Error: Exception: Elements are nested too deeply" ) );
}

TEST_F( ClientSOAPRequestTest, SessionsAreOnByDefaultAndTheTokenFileIsRootsAlone ) {
    std::string const path = Folder() + "/soap_session";
    // A link planted at the name is replaced, never followed.
    std::string const victim = Folder() + "/victim";
    std::ofstream( victim ) << "keep";
    boost::filesystem::create_symlink( victim, path );
    server.reset();
    ClientSOAPServerSettings defaults;
    EXPECT_TRUE( defaults.useSession );
    Make( true );
    std::string const token = server->GetSessionToken();
    EXPECT_EQ( 64u, token.size() );
    EXPECT_TRUE( std::all_of( token.begin(), token.end(), []( char c ) {
        return ( c >= '0' && c <= '9' ) || ( c >= 'a' && c <= 'f' );
    } ) );
    EXPECT_FALSE( boost::filesystem::is_symlink( path ) );
    std::ifstream in( path );
    std::string content( ( std::istreambuf_iterator<char>( in ) ), {} );
    EXPECT_EQ( token, content );
    struct stat info{};
    ASSERT_EQ( 0, ::stat( path.c_str(), &info ) );
    EXPECT_EQ( 0600u, info.st_mode & 0777 );
    std::ifstream victimIn( victim );
    std::string kept( ( std::istreambuf_iterator<char>( victimIn ) ), {} );
    EXPECT_EQ( "keep", kept );

    std::string const listing = "<object_list></object_list>";
    std::string const refused =
        Wrapped( ErrorContent( "403 Forbidden\nSession ID Not Found or Timed Out\n", false ),
                 false );
    EXPECT_EQ( refused, Process( Request( "GetObject", "", listing ) ) );
    EXPECT_EQ( refused, Process( Request( "GetObject", token + "\n", listing ) ) );
    EXPECT_NE( std::string::npos,
               Process( Request( "GetObject", token, listing ) ).find( "<result_object>" ) );
    // Capitalised requests read "session" first, then "Session".
    EXPECT_NE( std::string::npos,
               Process( "<korvel_soap_request><Command>GetObject</Command><Session>" + token +
                        "</Session>" + listing + "</korvel_soap_request>" )
                   .find( "<Command>GetObject</Command>\n<Session>" ) );

    std::string const first = token;
    Make( true );
    EXPECT_NE( first, server->GetSessionToken() );
    server.reset();
    EXPECT_FALSE( boost::filesystem::exists( path ) );

    // Off: no file, any session accepted; a file left behind is removed at the end.
    std::ofstream( path ) << "old";
    Make( false );
    EXPECT_EQ( "", server->GetSessionToken() );
    EXPECT_EQ( std::string::npos, Process( Request( "GetObject", "x", listing ) ).find( "403" ) );
    server.reset();
    EXPECT_FALSE( boost::filesystem::exists( path ) );
}

TEST_F( ClientSOAPRequestTest, TheTokenNeverReachesTheLog ) {
    Make( true );
    CapturedLog log{ 100 };
    std::string const token = server->GetSessionToken();
    Process( "<korvel_soap_request><session>" + token + "</session><broken>" );
    EXPECT_TRUE( log.Contains( "ClientSOAP XML Parse Error " ) );
    EXPECT_FALSE( log.Contains( token ) );
    EXPECT_TRUE( log.Contains( std::string( 64, '*' ) ) );
    // The body itself only at the step-by-step level.
    for ( auto const& statement : log.Statements() ) {
        if ( statement.text.find( "Parsing: " ) != std::string::npos ) {
            EXPECT_GE( statement.level, 90u );
        }
    }
}

TEST_F( ClientSOAPRequestTest, AddDeleteAndGetOverTheDownloadManager ) {
    // Without a manager every object says so and a listing is empty.
    std::string const one =
        "<object_list><download><url>http://a.example/x?a=1&amp;b=2</url><name>x.txt</name>"
        "</download></object_list>";
    EXPECT_NE( std::string::npos,
               Process( Request( "AddObject", "", one ) ).find( "<status>ServiceNotReady</status>" ) );
    EXPECT_EQ( "<downloads></downloads>", Listing( "<return_lists_flag>1</return_lists_flag>" ) );

    Attach();
    server->Start( *manager );
    std::string const added = Body( Process( Request( "AddObject", "", one ) ) );
    EXPECT_NE( std::string::npos,
               added.find( "<command>AddObject</command>\n<session></session>\n<object_list>"
                           "<download><name>x.txt</name><url>http://a.example/x?a=1&amp;b=2</url>"
                           "</download></object_list>\n<options></options>\n<ResultXML></ResultXML>"
                           "\n<result_object>" +
                           Object( "http://a.example/x?a=1&amp;b=2", "x.txt", "Requesting" ) +
                           "</result_object>\n" ) )
        << added;
    // The manager got the URL unescaped.
    ASSERT_EQ( 1u, manager->GetURLStatuses().size() );
    EXPECT_EQ( "http://a.example/x?a=1&b=2", manager->GetURLStatuses()[0][0] );

    // No download: no name allowed, the reserved name used.
    std::string const bare =
        "<object_list><download><url>http://b.example/</url></download></object_list>"
        "<options><no_download_flag>+7</no_download_flag></options>";
    EXPECT_NE( std::string::npos,
               Process( Request( "AddObject", "", bare ) )
                   .find( "<name>UrlRequestNoDownload</name><path>" + DownloadFolder() +
                          "/UrlRequestNoDownload</path><status>Requesting</status>" ) );

    // A file in the download folder that no request made stays where it is.
    std::string const planted = DownloadFolder() + "/planted";
    std::ofstream( planted ) << "mine";
    EXPECT_NE( std::string::npos,
               Process( Request( "DeleteObject", "",
                                 "<object_list><download><url>http://c.example/</url><name>planted"
                                 "</name></download></object_list>" ) )
                   .find( "<status>NotFound</status>" ) );
    EXPECT_TRUE( boost::filesystem::exists( planted ) );

    // A finished download reads "Completed"; its deletion removes it.
    std::ofstream( DownloadFolder() + "/x.txt" ) << "data";
    std::string const get =
        "<object_list><download><url>http://a.example/x?a=1&amp;b=2</url><name>x.txt</name>"
        "</download></object_list>";
    EXPECT_NE( std::string::npos,
               Process( Request( "GetObject", "", get ) ).find( "<status>Completed</status>" ) );
    EXPECT_NE( std::string::npos,
               Process( Request( "DeleteObject", "", get ) ).find( "<status>Deleted</status>" ) );
    EXPECT_FALSE( boost::filesystem::exists( DownloadFolder() + "/x.txt" ) );
}

TEST_F( ClientSOAPRequestTest, NamesAndURLsAreChecked ) {
    std::string const longURL( MAX_DOWNLOAD_URL_LENGTH, 'u' );
    struct {
        std::string download;
        std::string options;
        std::string error;  // empty: accepted
    } const cases[] = {
        { "<url>http://x/</url><name>CONFIG</name>", "", "NameIsReserved" },
        { "<url>http://x/</url><name>Cache</name>", "", "NameIsReserved" },
        { "<url>http://x/</url><name>urlmapcache.TMP</name>", "", "NameIsReserved" },
        { "<url>http://x/</url><name>..</name>", "", "NameIsReserved" },
        { "<url>http://x/</url><name>configs</name>", "", "" },
        { "<url>http://x/</url><name>a/b</name>", "", "NameMustNotContainSlashes" },
        { "<url>http://x/</url><name>a\\b</name>", "", "NameMustNotContainSlashes" },
        { "<url>http://x/</url>", "", "NameNotSpecified" },
        { "<url>http://x/</url><name>n</name>", "<no_download_flag>1</no_download_flag>",
          "NoDownloadFlagRequiresNoNameTag" },
        { "<name>n</name>", "", "URLNotSpecified" },
        { "<url>" + longURL + "</url><name>n</name>", "", "" },
        { "<url>" + longURL + "u</url><name>n</name>", "", "URLTooLong" },
        { "<url>a</url><url>b</url><name>n</name>", "",
          "TooManyTagsWithSameName: More than one XML tag with the same name was provided when "
          "only one was expected." },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.download.substr( 0, 60 ) );
        std::string const answer =
            Process( Request( "AddObject", "",
                              "<object_list><download>" + c.download +
                                  "</download></object_list><options>" + c.options +
                                  "</options>" ) );
        if ( c.error.empty() ) {
            EXPECT_NE( std::string::npos, answer.find( "<status>ServiceNotReady</status>" ) );
        } else {
            EXPECT_NE( std::string::npos, answer.find( "XML Parse Error: Exception: " + c.error +
                                                       "\n</command>" ) )
                << answer.substr( 0, 600 );
        }
    }
    // A single status asks for the same URL limit.
    EXPECT_NE( std::string::npos,
               Process( Request( "GetObject", "",
                                 "<object_list><download><url>" + longURL +
                                     "u</url><name>n</name></download></object_list>" ) )
                   .find( "URLTooLong" ) );
    // Objects before the failing one stay done.
    Attach();
    server->Start( *manager );
    Process( Request( "AddObject", "",
                      "<object_list><download><url>http://one/</url><name>one</name></download>"
                      "<download><url></url><name>two</name></download></object_list>" ) );
    EXPECT_EQ( 1u, manager->GetURLStatuses().size() );
}

TEST_F( ClientSOAPRequestTest, ListingsAreFilteredSortedAndPaged ) {
    Attach();
    server->Start( *manager );
    for ( std::string const name : { "e", "b", "A", "d", "c" } ) {
        manager->AddURLWanted( "http://" + name + ".example/", DownloadFolder() + "/" + name,
                               false );
    }
    auto names = [&]( std::string const& options ) {
        std::string const listing = Listing( options );
        std::string order;
        for ( std::size_t at = listing.find( "<name>" ); at != std::string::npos;
              at = listing.find( "<name>", at + 1 ) ) {
            order += listing.substr( at + 6, listing.find( "</name>", at ) - at - 6 );
        }
        return order;
    };
    struct {
        std::string options;
        std::string order;
    } const cases[] = {
        // The manager's order: by URL (capital A first).
        { "", "Abcde" },
        { "<row_start>2</row_start><row_count>4294967295</row_count>", "cde" },
        { "<row_start>9</row_start>", "" },
        { "<row_count>-4294967295</row_count>", "A" },
        { "<sort_order>0,word,,3</sort_order>", "Abcde" },
        { "<sort_order>9</sort_order>", "Abcde" },
        // Case ignored: b before a capital A only when descending.
        { "<sort_order>-2</sort_order>", "edcbA" },
        { "<filter_string>http://[ab].*</filter_string>", "Ab" },
        // Whole-text match, not a search.
        { "<filter_string>example</filter_string>", "" },
        { "<filter_string>HTTP://C.EXAMPLE/</filter_string>", "c" },
        // Repeated options all take their defaults.
        { "<row_start>3</row_start></options><options><row_start>4</row_start>", "Abcde" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.options );
        EXPECT_EQ( c.order, names( c.options ) );
    }
    // A pattern that does not compile fails the command.
    EXPECT_NE( std::string::npos,
               Process( Request( "GetObject", "",
                                 "<object_list><download><url/></download></object_list><options>"
                                 "<filter_string>(</filter_string></options>" ) )
                   .find( "<command>ERROR: 500 Internal Server Error\n\nXML Parse Error: "
                          "Exception: " ) );
    std::string const cdata = Body( Process(
        Request( "GetObject", "",
                 "<ID>7</ID><object_list><download><name>only</name></download></object_list>"
                 "<options><return_cdata_flag>1</return_cdata_flag><row_count>1</row_count>"
                 "</options>" ) ) );
    EXPECT_NE( std::string::npos,
               cdata.find( "<ID>7</ID>\n<IDType></IDType>\n<ContextID></ContextID>\n" ) );
    EXPECT_NE( std::string::npos,
               cdata.find( "</options>\n<ResultXML>\n<![CDATA[" +
                           Object( "http://A.example/", "A", "RequestingURL" ) +
                           "]]>\n</ResultXML>\n<result_object></result_object>\n" ) )
        << cdata;
}

TEST_F( ClientSOAPRequestTest, FlagTextsAndSkippedObjects ) {
    struct {
        std::string text;
        bool on;
    } const cases[] = {
        { "1", true },       { "+7", true },         { "-1", true },
        { "0", false },      { "", false },          { "yes", false },
        { " 1", false },     { "4294967296", false },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( "'" + c.text + "'" );
        // With the flag a download needs no name; without it the missing name is refused.
        std::string const answer =
            Process( Request( "AddObject", "",
                              "<object_list><download><url>http://x/</url></download></object_list>"
                              "<options><no_download_flag>" +
                                  c.text + "</no_download_flag></options>" ) );
        EXPECT_EQ( c.on, answer.find( "<name>UrlRequestNoDownload</name>" ) != std::string::npos );
        EXPECT_EQ( !c.on, answer.find( "NameNotSpecified" ) != std::string::npos );
    }
    // A download element without child elements gives nothing; other children are ignored.
    Attach();
    server->Start( *manager );
    manager->AddURLWanted( "http://one/", DownloadFolder() + "/one", false );
    std::string const answer = Body(
        Process( Request( "AddObject", "",
                          "<object_list><download>text only</download><other><url>u</url></other>"
                          "</object_list>" ) ) );
    EXPECT_NE( std::string::npos, answer.find( "<result_object></result_object>" ) );
    // A GetObject element holding only a name lists everything.
    EXPECT_NE( std::string::npos,
               Process( Request( "GetObject", "",
                                 "<object_list><download><name>x</name></download></object_list>" ) )
                   .find( Object( "http://one/", "one", "RequestingURL" ) ) );
}
