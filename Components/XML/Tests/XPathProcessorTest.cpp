// XPathProcessorTest.cpp - child paths to elements, attributes and text, and the paths refused.

#include "XML/XPathProcessor.h"

#include <gtest/gtest.h>

#include "XML/XMLElement.h"
#include "XML/XMLReader.h"

namespace {

class XPathProcessorTest : public testing::Test {
protected:
    XPathProcessorTest() : m_reader( XMLReader::DontUseNamespaces ) {
        m_root = &m_reader.Parse(
            "<samlp:Response ID=\"r\"><saml:Assertion><saml:Subject Format=\"f\">"
            "<saml:NameID>alice</saml:NameID></saml:Subject></saml:Assertion>"
            "<Status><Code>ok</Code></Status><Status><Code>second</Code></Status>"
            "</samlp:Response>" );
    }

    std::string Error( std::string const& path, bool element ) {
        try {
            if ( element ) {
                XPathProcessor::GetElement( *m_root, path );
            } else {
                XPathProcessor::GetValue( *m_root, path );
            }
        } catch ( XPathException const& e ) {
            return e.what();
        }
        return "no exception";
    }

    XMLReader m_reader;
    XMLElement const* m_root;
};

TEST_F( XPathProcessorTest, FollowsChildStepsByLocalNameAndCase ) {
    EXPECT_EQ( "alice", XPathProcessor::GetValue( *m_root, "ASSERTION/subject/NameId/text()" ) );
    EXPECT_EQ( "f", XPathProcessor::GetValue( *m_root, "Assertion/./Subject/@format" ) );
    EXPECT_EQ( "r", XPathProcessor::GetValue( *m_root, "./@id" ) );
    EXPECT_EQ( "r", XPathProcessor::GetValue( *m_root, "@ID" ) );
    EXPECT_EQ( "ok", XPathProcessor::GetValue( *m_root, "status/code/text()" ) );
    EXPECT_EQ( m_root, &XPathProcessor::GetElement( *m_root, "." ) );
    EXPECT_EQ( &m_root->GetChild( "Assertion" ).GetChild( "Subject" ),
               &XPathProcessor::GetElement( *m_root, "Assertion/Subject/." ) );
    EXPECT_EQ( "NameID", XPathProcessor::GetElement( *m_root, "Assertion/Subject/NameID" ).m_name );

    // Prefixed steps, ".." and missing names find nothing.
    EXPECT_THROW( XPathProcessor::GetValue( *m_root, "saml:Assertion/@x" ), XMLElementNotFound );
    EXPECT_THROW( XPathProcessor::GetElement( *m_root, "Assertion/.." ), XMLElementNotFound );
    EXPECT_THROW( XPathProcessor::GetValue( *m_root, "Assertion/@missing" ), XMLAttributeNotFound );
}

TEST_F( XPathProcessorTest, RefusesPathsOutsideTheSubsetOrOfTheWrongKind ) {
    std::string const prefix = "XPathException: XPath processing failed ";
    std::string const invalid = prefix + "Specified path is not valid.";
    std::string const notElement =
        prefix + "Trying to return an element but path specifies an attribute or text node.";
    std::string const notValue =
        prefix + "Trying to return an attribute or text node but path specifies an element.";

    struct {
        char const* path;
        bool element;
        std::string const& expected;
    } const cases[] = {
        { "", true, invalid },
        { "/Assertion", true, invalid },
        { "Assertion//Subject", true, invalid },
        { "Assertion/", true, invalid },
        { "@ID/x", false, invalid },
        { "text()/x", false, invalid },
        { "Assertion/@x/text()", false, invalid },
        // The kind is checked before the attribute is looked for.
        { "@ID", true, notElement },
        { "Assertion/text()", true, notElement },
        { ".", false, notValue },
        { "Assertion", false, notValue },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.path );
        EXPECT_EQ( c.expected, Error( c.path, c.element ) );
    }
}

}  // namespace
