// XMLReaderTest.cpp - documents read into trees, with and without namespaces, and the documents
// and failures the reader refuses.

#include "XML/XMLReader.h"

#include <unistd.h>

#include <cstdio>
#include <new>

#include <gtest/gtest.h>

#include "TestSupport/FailingAllocation/FailingAllocation.h"

namespace {

std::string ParseError( std::string const& xml,
                        XMLReader::DoctypeUse doctype = XMLReader::RefuseDoctype ) {
    XMLReader reader( XMLReader::DontUseNamespaces, doctype );
    try {
        reader.Parse( xml );
    } catch ( XMLParsingError const& e ) {
        return e.what();
    }
    return "parsed";
}

TEST( XMLReaderTest, TextIsJoinedAroundChildrenAndTrimmed ) {
    XMLReader reader( XMLReader::DontUseNamespaces );
    XMLElement const& root = reader.Parse(
        "<?xml version=\"1.0\"?>\n<!-- top -->"
        "<root a=\"1 &amp; 2\">\n  <only>\n\t<x/>\n</only>\n"
        "  <mixed> pre <b>in</b> post <!-- note --><?pi data?></mixed>"
        "<cdata><![CDATA[<raw> &amp;]]> &#65;&lt;</cdata></root>" );
    EXPECT_EQ( "root", root.m_name );
    EXPECT_EQ( "", root.m_text );
    EXPECT_EQ( "1 & 2", root.GetAttribute( "a" ) );
    ASSERT_EQ( 3u, root.m_children.size() );
    EXPECT_EQ( "", root.GetChild( "only" ).m_text );
    EXPECT_EQ( "pre  post", root.GetChild( "mixed" ).m_text );
    EXPECT_EQ( "in", root.GetChild( "mixed" ).GetChild( "b" ).m_text );
    EXPECT_EQ( "<raw> &amp; A<", root.GetChild( "cdata" ).m_text );

    // A second document replaces the first.
    EXPECT_EQ( "other", reader.Parse( "<other/>" ).m_name );
}

constexpr char const* SIGNED =
    "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"r1\">"
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" ds:Id=\"s\">x</ds:Signature>"
    "<plain xmlns=\"urn:d\"><inner/></plain><none/>"
    "</samlp:Response>";

TEST( XMLReaderTest, WithoutNamespacesNamesStayAsWritten ) {
    XMLReader reader( XMLReader::DontUseNamespaces );
    XMLElement const& root = reader.Parse( SIGNED );
    EXPECT_EQ( "samlp", root.m_prefix );
    EXPECT_EQ( "Response", root.m_name );
    EXPECT_EQ( "urn:oasis:names:tc:SAML:2.0:protocol", root.GetAttribute( "xmlns:samlp" ) );
    XMLElement const& signature = root.GetChild( "signature" );
    EXPECT_EQ( "ds", signature.m_prefix );
    EXPECT_EQ( "http://www.w3.org/2000/09/xmldsig#", signature.GetAttribute( "xmlns:ds" ) );
    EXPECT_EQ( "s", signature.GetAttribute( "ds:Id" ) );
    EXPECT_EQ( "urn:d", root.GetChild( "plain" ).GetAttribute( "xmlns" ) );
}

TEST( XMLReaderTest, WithNamespacesPrefixesBecomeNamespaceNames ) {
    XMLReader reader( XMLReader::UseNamespaces );
    XMLElement const& root = reader.Parse( SIGNED );
    EXPECT_EQ( "urn:oasis:names:tc:SAML:2.0:protocol", root.m_prefix );
    EXPECT_EQ( "Response", root.m_name );
    EXPECT_TRUE( root.NameEquals( "urn:oasis:names:tc:SAML:2.0:protocol:response" ) );
    EXPECT_EQ( ( std::map<std::string, std::string>{ { "ID", "r1" } } ), root.m_attributes );
    XMLElement const& signature = root.GetChild( "Signature" );
    EXPECT_EQ( "http://www.w3.org/2000/09/xmldsig#", signature.m_prefix );
    EXPECT_EQ( ( std::map<std::string, std::string>{ { "Id", "s" } } ), signature.m_attributes );
    // The default namespace reaches the children; an element in none has an empty prefix.
    EXPECT_EQ( "urn:d", root.GetChild( "plain" ).GetChild( "inner" ).m_prefix );
    EXPECT_EQ( "", root.GetChild( "none" ).m_prefix );
}

TEST( XMLReaderTest, MalformedDocumentsFailWithTheParsersText ) {
    struct {
        char const* xml;
        char const* reason;
    } const cases[] = {
        { "", "no element found" },
        { "<a>", "no element found" },
        { "<a></b>", "mismatched tag" },
        { "<a/><b/>", "junk after document element" },
        { "<a>&nope;</a>", "undefined entity" },
        { "<a>&#1;</a>", "reference to invalid character number" },
        { "<a>\xff</a>", "not well-formed (invalid token)" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.xml );
        EXPECT_EQ( std::string( "XMLParsingError: XML parsing failed. " ) + c.reason,
                   ParseError( c.xml ) );
    }
}

TEST( XMLReaderTest, NestingIsBounded ) {
    auto const nested = []( unsigned depth ) {
        std::string xml;
        for ( unsigned i = 0; i < depth; ++i ) {
            xml += "<a>";
        }
        for ( unsigned i = 0; i < depth; ++i ) {
            xml += "</a>";
        }
        return xml;
    };
    EXPECT_EQ( "parsed", ParseError( nested( XMLReader::MAX_ELEMENT_DEPTH ) ) );
    EXPECT_EQ( "XMLParsingError: XML parsing failed. Elements are nested too deeply",
               ParseError( nested( XMLReader::MAX_ELEMENT_DEPTH + 1 ) ) );
    EXPECT_EQ( "XMLParsingError: XML parsing failed. Elements are nested too deeply",
               ParseError( nested( 100000 ) ) );
}

constexpr char const* LAUGHS =
    "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
    "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
    "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
    "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
    "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
    "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
    "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
    "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
    "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">"
    "]><lolz>&lol9;</lolz>";

TEST( XMLReaderTest, DocumentTypeDeclarationsAreRefusedUnlessAllowed ) {
    std::string const refused =
        "XMLParsingError: XML parsing failed. A document type declaration is not accepted";
    EXPECT_EQ( refused, ParseError( "<!DOCTYPE a><a/>" ) );
    EXPECT_EQ( refused, ParseError( LAUGHS ) );

    XMLReader trusted( XMLReader::DontUseNamespaces, XMLReader::AllowDoctype );
    EXPECT_EQ( "x-x", trusted.Parse( "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;-&e;</a>" ).m_text );
    // Even where allowed, expansion is bounded by the parser's amplification limit.
    EXPECT_EQ(
        "XMLParsingError: XML parsing failed. limit on input amplification factor (from DTD and "
        "entities) breached",
        ParseError( LAUGHS, XMLReader::AllowDoctype ) );
}

TEST( XMLReaderTest, ExternalEntitiesAreNeverLoaded ) {
    char path[] = "/tmp/korvel-xml-entity-XXXXXX";
    int const fd = mkstemp( path );
    ASSERT_NE( -1, fd );
    ASSERT_EQ( 6, write( fd, "secret", 6 ) );
    close( fd );
    std::string const file = path;
    for ( std::string const& declaration :
          { "<!ENTITY e SYSTEM \"file://" + file + "\">",
            "<!ENTITY % p SYSTEM \"file://" + file + "\"> %p;" } ) {
        SCOPED_TRACE( declaration );
        XMLReader reader( XMLReader::DontUseNamespaces, XMLReader::AllowDoctype );
        std::string xml = "<!DOCTYPE a [" + declaration + "]><a>";
        xml += declaration.find( '%' ) == std::string::npos ? "&e;</a>" : "</a>";
        std::string text = "unparsed";
        try {
            text = reader.Parse( xml ).m_text;
        } catch ( XMLParsingError const& ) {
            text = "refused";
        }
        EXPECT_EQ( std::string::npos, text.find( "secret" ) ) << text;
    }
    std::remove( path );
}

// A failure inside a handler stops the parser and passes on only once it has returned.
TEST( XMLReaderTest, HandlerFailuresPassOnAfterTheParse ) {
    std::string const longName( 4096, 'n' );
    std::string const xml = "<a><" + longName + "/></a>";
    XMLReader reader( XMLReader::DontUseNamespaces );
    bool threw = false;
    {
        FailingAllocation failing( 4096 );
        try {
            reader.Parse( xml );
        } catch ( std::bad_alloc const& ) {
            threw = true;
        }
    }
    EXPECT_TRUE( threw );
    EXPECT_EQ( "a", XMLReader( XMLReader::DontUseNamespaces ).Parse( "<a/>" ).m_name );

    // An end tag the open element does not match, as a handler would report it.
    XMLReader direct( XMLReader::DontUseNamespaces );
    EXPECT_THROW( direct.EndElement( "a" ), XMLElementNameMismatch );
    XMLElement& open = direct.StartElement( "ds:A" );
    EXPECT_THROW( direct.EndElement( "A" ), XMLElementNameMismatch );
    direct.ReadCharacters( " t " );
    direct.EndElement( "DS:a" );
    EXPECT_EQ( "t", open.m_text );
}

}  // namespace
