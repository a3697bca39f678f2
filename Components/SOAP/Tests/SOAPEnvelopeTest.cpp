// SOAPEnvelopeTest.cpp - SOAP envelopes processed with the command map: the exact success and
// error envelopes, the order of the checks before a command runs, the command stand-ins, and
// envelopes posted over loopback through the API server's dispatch.

#include <stdio.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Foundation/StringUtilities.h"
#include "Foundation/HTMLEscape.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
// The fixture takes the listening sockets from here.
#include "Network/Linux/ListeningSocket.h"
#include "SOAP/Commands/SOAPCommandMap.h"
#include "SOAP/RBAC/RBACException.h"
#include "SOAP/Server/SOAPRequestProcessing.h"
#include "SOAP/Server/SOAPSessionData.h"
#include "SOAP/Tests/APIServerFixture.h"
#include "XML/SOAPExceptions.h"

namespace {

constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n";

constexpr char kSuccessBody[] =
    "<soap:Body xmlns:t=\"urn:KorvelSOAP\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";

constexpr char kEnd[] = "</soap:Body>\n</soap:Envelope>\n";

constexpr char kErrorBody[] = "<soap:Body xmlns:t=\"urn:KorvelSOAP\">\n";

// What follows the command and session elements of an error envelope.
constexpr char kErrorTail[] =
    "<object_list></object_list>\n<options></options>\n<ResultXML></ResultXML>\n"
    "<result_object></result_object>\n";

std::string Envelope( std::string const& request ) {
    return "<?xml version=\"1.0\"?><soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
           request + "</soap:Body></soap:Envelope>";
}

std::string KorvelRequest( std::string const& inner ) {
    return Envelope( "<t:korvel_soap_request xmlns:t=\"urn:KorvelSOAP\">" + inner +
                     "</t:korvel_soap_request>" );
}

// The text between "ERROR: " and the end of the command element, or the body when there is none.
std::string ErrorOf( std::string const& body ) {
    std::size_t const start = body.find( ">ERROR: " );
    if ( start == std::string::npos ) {
        return body;
    }
    std::size_t const end = body.find( "</", start );
    return body.substr( start + 8, end - start - 8 );
}

// The commands of these tests, registered once beside the API's own.
void RegisterTestCommands() {
    static bool const registered = [] {
        RegisterSOAPCommands();
        AddToCommandToFunctionMap(
            "TestEcho", []( SOAPSessionData& session, KorvelSOAPTagData const& request,
                            bool capitalized ) {
                SOAPFunctionResult result;
                result.result_text = "<echo>" + request.GetElementTextUnescaped( "text" ) +
                                     "</echo><capitalized>" + ( capitalized ? "1" : "0" ) +
                                     "</capitalized><rows>" +
                                     std::to_string( session.GetOptions().GetPageRowCount() ) +
                                     "</rows>";
                return result;
            } );
        AddToCommandToFunctionMap(
            "TestWriteBody", []( SOAPSessionData& session, KorvelSOAPTagData const&, bool ) {
                session.Response().m_body = "<written/>";
                return SOAPFunctionResult();
            } );
        AddToCommandToFunctionMap(
            "TestBare", []( SOAPSessionData&, KorvelSOAPTagData const&, bool ) {
                return SOAPFunctionResult{ "bare", true };
            } );
        AddToCommandToFunctionMap(
            "TestThrow", []( SOAPSessionData& session, KorvelSOAPTagData const& request,
                             bool ) -> SOAPFunctionResult {
                session.Response().m_body = "partial output";
                std::string const kind = request.GetElementTextUnescaped( "kind" );
                if ( kind == "processing" ) {
                    throw SOAPProcessingException( "GroupNotFound: <a> & 'b'" );
                }
                if ( kind == "rbac" ) {
                    throw RBACException( "read sensor", SOAPPrivileges::ReadSensor, "sensor", 4 );
                }
                if ( kind == "missing" ) {
                    request.GetElementTag( "missing" );
                }
                throw std::runtime_error( "boom" );
            } );
        // A second registration of a name keeps the first function.
        AddToCommandToFunctionMap( "GetObject",
                                   []( SOAPSessionData&, KorvelSOAPTagData const&, bool ) {
                                       return SOAPFunctionResult{ "replaced", false };
                                   } );
        return true;
    }();
    (void)registered;
}

class SOAPEnvelopeTest : public APIServerTest {
protected:
    SOAPEnvelopeTest() : m_response( m_request, false ) {
        RegisterTestCommands();
        Make( false );
    }

    // Runs the body as a request's; authenticated unless told otherwise.
    std::string Run( std::string const& body,
                     bool authenticated = true,
                     std::string const& requestText = std::string() ) {
        m_request.m_body = body;
        m_response.m_body.clear();
        m_response.m_statusCode = HTTP::NotFound;
        SOAPSessionData session( *m_server, m_request, m_response, m_address, nullptr );
        AuthenticationHandlerResult result( authenticated ? AuthenticationHandlerResult::Success
                                                          : AuthenticationHandlerResult::Failed,
                                            "" );
        result.sessionID = "12-34-<sess>";
        session.SetAuthentication( result );
        ProcessSOAPRequest( session, requestText );
        EXPECT_EQ( HTTP::OK, m_response.m_statusCode );
        return m_response.m_body;
    }

    HTTPRequest m_request;
    HTTPResponse m_response;
    ClientAddress m_address = ClientAddress::LoopBack();
};

}  // namespace

TEST_F( SOAPEnvelopeTest, SuccessAndErrorEnvelopesAreExact ) {
    EXPECT_EQ( std::string( kHead ) + kSuccessBody +
                   "<t:return><echo>a&amp;b</echo><capitalized>0</capitalized><rows>7</rows>"
                   "</t:return>" +
                   kEnd,
               Run( KorvelRequest( "<command>TestEcho</command><text>a&amp;amp;b</text>"
                                   "<options><row_count>7</row_count></options>" ) ) );
    EXPECT_EQ( std::string( kHead ) + kSuccessBody +
                   "<t:Response><return><echo></echo><capitalized>1</capitalized>"
                   "<rows>0</rows></return></t:Response>\n" +
                   kEnd,
               Run( Envelope( "<Request><Command>TestEcho</Command></Request>" ) ) );

    // The session id is echoed as it is held.
    EXPECT_EQ( std::string( kHead ) + kErrorBody +
                   "<t:return><command>ERROR: 400 Bad Request\n\nXML Parse Error: SOAP Parsing "
                   "Exception: UnknownSOAPCommand: The specified SOAP command is not supported.\n"
                   "</command>\n<session>12-34-<sess></session>\n" +
                   kErrorTail + "</t:return>" + kEnd,
               Run( KorvelRequest( "<command>getobject</command>" ) ) );
    EXPECT_EQ( std::string( kHead ) + kErrorBody +
                   "<t:Response><return><Command>ERROR: 400 Bad Request\n\nXML Parse Error: SOAP "
                   "Parsing Exception: NoSOAPCommand: The SOAP request did not specify a "
                   "command.\n</Command>\n<Session>12-34-<sess></Session>\n" +
                   kErrorTail + "</return></t:Response>\n" + kEnd,
               Run( Envelope( "<Request><command/></Request>" ) ) );
}

TEST_F( SOAPEnvelopeTest, ChecksRunInOrderAndEachFailureHasItsReply ) {
    std::string const parsing = "400 Bad Request\n\nXML Parse Error: SOAP Parsing Exception: ";
    struct Case {
        std::string body;
        bool authenticated;
        std::string error;
        bool capitalized;
    };
    Case const cases[] = {
        { "<a><b></a>", true, "400 Bad Request\n\nXML Parsing Error: mismatched tag", false },
        { "", true, "400 Bad Request\n\nXML Parsing Error: no element found", false },
        { "<!DOCTYPE a [<!ENTITY e \"x\">]><a/>", true,
          parsing +
              "Illegal ENTITY declaration found.  ENTITY declarations are not allowed in SOAP\n",
          false },
        { KorvelRequest( "<command>TestEcho</command><command>TestEcho</command>" ), true,
          parsing +
              "TooManyTagsWithSameName: More than one XML tag with the same name was provided "
              "when only one was expected.\n",
          false },
        { KorvelRequest( "<Command>TestEcho</Command><command>nothing</command>" ), true,
          parsing + "UnknownSOAPCommand: The specified SOAP command is not supported.\n",
          false },
        { KorvelRequest( "" ), true,
          parsing + "NoSOAPCommand: The SOAP request did not specify a command.\n", true },
        // The command is checked before the authentication, the authentication before the run.
        { KorvelRequest( "<command>Unknown</command>" ), false,
          parsing + "UnknownSOAPCommand: The specified SOAP command is not supported.\n",
          false },
        { KorvelRequest( "<command>TestEcho</command>" ), false,
          "403 Forbidden\nProvided Credentials Incorrect\n", false },
        { KorvelRequest( "<Command>TestEcho</Command>" ), false,
          "403 Forbidden\nProvided Credentials Incorrect\n", true },
        // The options are read before the authentication: two cache_filters refuse them.
        { KorvelRequest( "<command>TestEcho</command><options><cache_filters/><cache_filters/>"
                         "</options>" ),
          false,
          parsing +
              "TooManyTagsWithSameName: More than one XML tag with the same name was provided "
              "when only one was expected.\n",
          false },
        { KorvelRequest( "<command>TestThrow</command><kind>processing</kind>" ), true,
          "400 Bad Request\n\nSOAP Processing Exception: GroupNotFound: <a> & 'b'\n", false },
        { KorvelRequest( "<command>TestThrow</command><kind>missing</kind>" ), true,
          parsing + "TagNotFound: The expected XML tag was not found. missing\n", false },
        { KorvelRequest( "<command>TestThrow</command>" ), true,
          "500 Internal Server Error\n\nSOAP Processing Exception: boom\n", false },
        { KorvelRequest( "<command>UploadFile</command>" ), true,
          "400 Bad Request\n\nSOAP Processing Exception: CommandNotAvailable: The command "
          "UploadFile is not available on this server yet.\n",
          false },
        { KorvelRequest( "<command>GetObject</command>" ), true,
          "400 Bad Request\n\nSOAP Processing Exception: CommandNotAvailable: The command "
          "GetObject is not available on this server yet.\n",
          false },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.body );
        std::string const body = Run( c.body, c.authenticated );
        std::string escaped = c.error;
        AddHTMLEscapes( escaped );
        EXPECT_EQ( escaped, ErrorOf( body ) );
        EXPECT_NE( std::string::npos,
                   body.find( c.capitalized ? "\n<Session>12-34-<sess></Session>\n"
                                            : "\n<session>12-34-<sess></session>\n" ) );
        // The error replaces whatever the command wrote.
        EXPECT_EQ( std::string::npos, body.find( "partial output" ) );
    }
}

TEST_F( SOAPEnvelopeTest, AccessRefusalsCarryTheirReference ) {
    std::string const body = Run( KorvelRequest( "<command>TestThrow</command><kind>rbac</kind>" ) );
    std::string const error = ErrorOf( body );
    std::string const prefix = "400 Bad Request\n\nRBAC Exception (Ref# ";
    ASSERT_EQ( prefix, error.substr( 0, prefix.size() ) ) << error;
    std::size_t const close = error.find( ')' );
    ASSERT_NE( std::string::npos, close );
    std::string const reference = error.substr( prefix.size(), close - prefix.size() );
    EXPECT_FALSE( reference.empty() );
    EXPECT_EQ( std::string::npos, reference.find_first_not_of( "0123456789abcdef" ) ) << reference;
    EXPECT_EQ( "): RBACInsufficientPrivilege\n", error.substr( close ) );
}

TEST_F( SOAPEnvelopeTest, RepliesWithoutTheEnvelopeAndFromTheResponseBody ) {
    EXPECT_EQ( std::string( kHead ) + kSuccessBody + "<t:return><written/></t:return>" + kEnd,
               Run( KorvelRequest( "<command>TestWriteBody</command>" ) ) );
    EXPECT_EQ( "bare", Run( KorvelRequest( "<command>TestBare</command>" ) ) );
    // A text of its own is answered with the bare output; the request's body is not read.
    EXPECT_EQ( "<echo>given</echo><capitalized>0</capitalized><rows>0</rows>",
               Run( "not xml", true,
                    KorvelRequest( "<command>TestEcho</command><text>given</text>" ) ) );
    EXPECT_TRUE( HasSOAPHandlerForCommand( "GetObject" ) );
    EXPECT_FALSE( HasSOAPHandlerForCommand( "getobject" ) );
    EXPECT_EQ( 15u + 4u, GetCommandToFunctionMap().size() );
}

TEST_F( SOAPEnvelopeTest, NestingBeyondTheBoundIsARefusal ) {
    std::string nested;
    for ( int i = 0; i < 300; ++i ) {
        nested += "<n>";
    }
    for ( int i = 0; i < 300; ++i ) {
        nested += "</n>";
    }
    EXPECT_EQ( "400 Bad Request\n\nXML Parse Error: SOAP Parsing Exception: "
               "XMLRequestLimitExceeded: The request&#039;s elements nest more than 256 deep.\n",
               ErrorOf( Run( KorvelRequest( "<command>TestEcho</command>" + nested ) ) ) );
}

// Envelopes posted by python3 over loopback through the server's request dispatch.
TEST_F( SOAPEnvelopeTest, EnvelopesPostedOverLoopbackGetStatus200 ) {
    m_server->Start();
    SOAPUser user;
    user.id = 3;
    m_server->GetAuthenticator().RegisterSessionForTesting( "3-1-token", user );
    std::string const script = m_folder + "/post.py";
    StringToFile(
        "import http.client, sys\n"
        "for body in sys.argv[2:]:\n"
        "    c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
        "    c.request('POST', '/soap', body.encode(), {'session': '3-1-token',\n"
        "              'Content-Type': 'text/xml'})\n"
        "    r = c.getresponse()\n"
        "    sys.stdout.write('%d\\n%s\\n---\\n' % (r.status, r.read().decode()))\n",
        script );
    std::string const bodies[] = {
        KorvelRequest( "<command>GetObject</command><object_list/>" ),
        Envelope( "<Request><Command>TestEcho</Command><text>over loopback</text></Request>" ),
        "<broken>",
    };
    std::string command = "python3 " + script + " " + std::to_string( Port() );
    for ( std::string const& body : bodies ) {
        command += " '" + body + "'";
    }
    std::unique_ptr<FILE, decltype( &pclose )> pipe( popen( command.c_str(), "r" ), &pclose );
    std::string output;
    char buffer[4096];
    for ( std::size_t n; pipe && ( n = fread( buffer, 1, sizeof buffer, pipe.get() ) ) > 0; ) {
        output.append( buffer, n );
    }
    std::string const expected =
        "200\n" + std::string( kHead ) + kErrorBody +
        "<t:return><command>ERROR: 400 Bad Request\n\nSOAP Processing Exception: "
        "CommandNotAvailable: The command GetObject is not available on this server yet.\n"
        "</command>\n<session>3-1-token</session>\n" +
        kErrorTail + "</t:return>" + kEnd + "\n---\n" + "200\n" + kHead + kSuccessBody +
        "<t:Response><return><echo>over loopback</echo><capitalized>1</capitalized>"
        "<rows>0</rows></return></t:Response>\n" +
        kEnd + "\n---\n" + "200\n" + kHead + kErrorBody +
        "<t:return><command>ERROR: 400 Bad Request\n\nXML Parsing Error: no element found"
        "</command>\n<session>3-1-token</session>\n" +
        kErrorTail + "</t:return>" + kEnd + "\n---\n";
    EXPECT_EQ( expected, output );
}
