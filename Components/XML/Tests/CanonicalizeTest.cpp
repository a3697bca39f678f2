// CanonicalizeTest.cpp - canonical texts: escapes, attribute order, which namespace declarations
// are written, and elements chosen by path.

#include "XML/Canonicalize.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "XML/XMLElement.h"
#include "XML/XMLReader.h"
#include "XML/XMLWriter.h"
#include "XML/XPathProcessor.h"

namespace {

std::string CanonicalOf( std::string const& xml, std::string const& path = std::string() ) {
    XMLReader reader( XMLReader::DontUseNamespaces );
    return Canonicalize( reader.Parse( xml ), path );
}

TEST( CanonicalizeTest, WritesTheCanonicalFormOfATree ) {
    struct {
        char const* xml;
        char const* canonical;
    } const cases[] = {
        // Only the declaration of the element's own prefix is written.
        { "<ds:S xmlns:xsi=\"x\" xmlns:ds=\"d\"/>", "<ds:S xmlns:ds=\"d\"></ds:S>" },
        { "<a xmlns=\"u\"><p:b xmlns=\"u2\" xmlns:p=\"v\"/></a>",
          "<a xmlns=\"u\"><p:b xmlns:p=\"v\"></p:b></a>" },
        // A child repeating its parent's declaration writes it only with another value.
        { "<p:a xmlns:p=\"v\"><p:b xmlns:p=\"v\"/><p:c xmlns:p=\"w\"/></p:a>",
          "<p:a xmlns:p=\"v\"><p:b></p:b><p:c xmlns:p=\"w\"></p:c></p:a>" },
        // Declarations first, then the other attributes, each in byte order.
        { "<p:e b=\"2\" xmlns:p=\"v\" a=\"1\" p:z=\"3\" xmlnsx=\"4\"/>",
          "<p:e xmlns:p=\"v\" a=\"1\" b=\"2\" p:z=\"3\" xmlnsx=\"4\"></p:e>" },
        { "<e a=\"t&#9;l&#10;c&#13;q&quot;&amp;&lt;&gt;'\">x&#13;y\n&amp;&lt;&gt;\"\t</e>",
          "<e a=\"t&#x9;l&#xA;c&#xD;q&quot;&amp;&lt;>'\">x&#xD;y\n&amp;&lt;&gt;\"</e>" },
        // Text goes after the children; no line feed that is not text.
        { "<a>before<b/><c>in</c>after</a>", "<a><b></b><c>in</c>beforeafter</a>" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.xml );
        EXPECT_EQ( c.canonical, CanonicalOf( c.xml ) );
    }
}

TEST( CanonicalizeTest, AChosenElementTakesTheDocumentsDeclarations ) {
    std::string const xml =
        "<samlp:Response xmlns:samlp=\"p\" xmlns:saml=\"a\" xmlns=\"d\" ID=\"r\">"
        "<saml:Assertion xmlns:ds=\"s\" ID=\"x\"><saml:Issuer>i</saml:Issuer>"
        "<ds:Signature xmlns:ds=\"s\"><ds:Value>v</ds:Value></ds:Signature></saml:Assertion>"
        "</samlp:Response>";
    // Only the document element's declarations come down, and only the matching one is written;
    // the signature's repeats its parent's, so it is not written again.
    EXPECT_EQ(
        "<saml:Assertion xmlns:saml=\"a\" ID=\"x\"><saml:Issuer>i</saml:Issuer>"
        "<ds:Signature><ds:Value>v</ds:Value></ds:Signature></saml:Assertion>",
        CanonicalOf( xml, "Assertion" ) );
    EXPECT_EQ( "<ds:Signature xmlns:ds=\"s\"><ds:Value>v</ds:Value></ds:Signature>",
               CanonicalOf( xml, "assertion/signature" ) );
    EXPECT_EQ( CanonicalOf( xml ), CanonicalOf( xml, "." ) );

    EXPECT_THROW( CanonicalOf( xml, "Missing" ), XMLElementNotFound );
    EXPECT_THROW( CanonicalOf( xml, "Assertion/@ID" ), XPathException );
    XMLElement bad( "a" );
    bad.SetAttribute( "b<", "1" );
    EXPECT_THROW( Canonicalize( bad, "" ), InvalidXMLName );
}

// Where the simplified rule and exclusive canonicalisation agree (each prefix declared where it
// is first used, text only in leaves, no white space between elements), they give one text.
TEST( CanonicalizeTest, AgreesWithAnIndependentCanonicaliser ) {
    std::string const xml =
        "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
        "Version=\"2.0\" ID=\"_r&amp;1\" Destination=\"https://h/a?b=1&amp;c=&quot;2&quot;\">"
        "<saml:Issuer "
        "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">idp&#13;&gt;x</saml:Issuer>"
        "<samlp:Status><samlp:StatusCode Value=\"ok\"></samlp:StatusCode></samlp:Status>"
        "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" b=\"&#9;\" "
        "a=\"&#10;\">"
        "<saml:Subject><saml:NameID>alice</saml:NameID></saml:Subject></saml:Assertion>"
        "</samlp:Response>";
    char path[] = "/tmp/korvel-c14n-XXXXXX";
    int const fd = mkstemp( path );
    ASSERT_NE( -1, fd );
    ASSERT_EQ( static_cast<ssize_t>( xml.size() ), write( fd, xml.data(), xml.size() ) );
    close( fd );
    std::string expected;
    {
        std::unique_ptr<FILE, int ( * )( FILE* )> pipe(
            popen( ( std::string( "xmllint --exc-c14n " ) + path ).c_str(), "r" ), pclose );
        ASSERT_TRUE( pipe );
        char buffer[4096];
        std::size_t got;
        while ( ( got = fread( buffer, 1, sizeof buffer, pipe.get() ) ) > 0 ) {
            expected.append( buffer, got );
        }
    }
    std::remove( path );
    ASSERT_FALSE( expected.empty() );
    EXPECT_EQ( expected, CanonicalOf( xml ) );
}

TEST( CanonicalizeTest, CanonicalWriterKeepsTheWritersChecks ) {
    XMLElement root( "a" );
    root.AddChild( "b" ).SetText( "t" );
    // A tree built by hand may hold any name; the writer's check still applies.
    root.AddChild( "c d" );
    EXPECT_THROW( Canonicalize( root, "" ), InvalidXMLName );
    root.m_children.pop_back();
    EXPECT_EQ( "<a><b>t</b></a>", Canonicalize( root, "" ) );
}

}  // namespace
