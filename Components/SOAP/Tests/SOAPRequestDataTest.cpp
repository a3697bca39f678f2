// SOAPRequestDataTest.cpp - request bodies parsed into the request tree, the request element, the
// parser's refusals and bounds, and the tree's lookups, truth rules and XML.

#include <gtest/gtest.h>

#include "Foundation/Base64.h"
#include "SOAP/Requests/SOAPRequestData.h"

namespace {

constexpr int XML_ERROR_NO_ELEMENTS_CODE = 3;

std::string Envelope( std::string const& request ) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
           "<soap:Body>\n" +
           request + "\n</soap:Body>\n</soap:Envelope>\n";
}

}  // namespace

TEST( SOAPRequestDataTest, ARealRequestBodyGivesItsRequestElement ) {
    std::string const body = Envelope(
        "<typens:korvel_soap_request xmlns:typens=\"urn:KorvelSOAP\">"
        "<command>GetObject</command><session>  abc  </session>"
        "<object_list><question><id>7</id></question><question><id>8</id></question>"
        "</object_list>"
        "<options><row_count xsi:nil=\"true\">5</row_count></options>"
        "</typens:korvel_soap_request>" );
    SOAPRequestData data( body );
    EXPECT_FALSE( data.IsParsed() );
    EXPECT_EQ( 0, data.GetStatus() );
    EXPECT_EQ( std::make_pair( 1, 0 ), ParseXML( data ) );
    EXPECT_TRUE( data.IsParsed() );
    EXPECT_FALSE( data.RequestElementUsed() );
    EXPECT_FALSE( data.CapitalizedNames() );

    KorvelSOAPTagData const& document = data.GetDocumentElement();
    EXPECT_EQ( "Envelope", document.GetName() );
    EXPECT_EQ( "http://schemas.xmlsoap.org/soap/envelope/", document.GetNamespace() );
    // Namespace declarations never reach the tree.
    EXPECT_TRUE( document.GetAttributes().empty() );

    KorvelSOAPTagData const* request = data.GetRequestTag();
    EXPECT_EQ( "korvel_soap_request", request->GetName() );
    EXPECT_EQ( "urn:KorvelSOAP", request->GetNamespace() );
    EXPECT_EQ( "GetObject", request->GetElementTextUnescaped( "command" ) );
    EXPECT_EQ( "abc", request->GetElementTextUnescaped( "session" ) );
    EXPECT_EQ( 2u, request->GetTag( "object_list" ).GetElementTagList( "question" ).size() );
    KorvelSOAPTagData const& rowCount = request->GetTag( "options" ).GetTag( "row_count" );
    EXPECT_EQ( "true", rowCount.GetAttributeText( "nil" ) );
    EXPECT_TRUE( rowCount.IsNil() );
    EXPECT_EQ( request, &data.GetDocumentElement().GetTag( "Body" ).GetTag( "korvel_soap_request" ) );
}

TEST( SOAPRequestDataTest, TheRequestElementIsChosenByLocalNameAlone ) {
    struct Case {
        std::string body;
        std::string expectedName;
        std::string expectedCommand;
        bool requestUsed;
    };
    Case const cases[] = {
        { Envelope( "<Request><command>A</command></Request>" ), "Request", "A", true },
        // The korvel_soap_request inside Request is the one read, Request still chooses the
        // reply's wrapper.
        { Envelope( "<x:Request xmlns:x=\"urn:other\"><korvel_soap_request><command>B</command>"
                    "</korvel_soap_request></x:Request>" ),
          "korvel_soap_request", "B", true },
        // A nil korvel_soap_request inside Request does not count.
        { Envelope( "<Request><command>C</command><korvel_soap_request xsi:nil=\"true\"/>"
                    "</Request>" ),
          "Request", "C", true },
        // Neither name: the document element, as for an import file.
        { "<object_list><command>D</command></object_list>", "object_list", "D", false },
        // The last closed one wins.
        { Envelope( "<korvel_soap_request><command>E</command></korvel_soap_request>"
                    "<korvel_soap_request><command>F</command></korvel_soap_request>" ),
          "korvel_soap_request", "F", false },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.body );
        SOAPRequestData data( c.body );
        ASSERT_EQ( 1, ParseXML( data ).first );
        EXPECT_EQ( c.expectedName, data.GetRequestTag()->GetName() );
        EXPECT_EQ( c.expectedCommand, data.GetRequestTag()->GetElementTextUnescaped( "command" ) );
        EXPECT_EQ( c.requestUsed, data.RequestElementUsed() );
    }

    std::string const twice = Envelope(
        "<Request><korvel_soap_request/><korvel_soap_request/></Request>" );
    SOAPRequestData data( twice );
    ASSERT_EQ( 1, ParseXML( data ).first );
    EXPECT_THROW( data.GetRequestTag(), TooManyTagsWithSameName );
}

TEST( SOAPRequestDataTest, TextsAreTrimmedUnescapedAndKeptInDocumentOrder ) {
    std::string const body =
        "<r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\">"
        "<t1>  x  </t1>"
        "<t2> x <e/> y </t2>"
        "<t3><![CDATA[ <b> ]]></t3>"
        "<t4>&lt;&amp;&#65;&#x42;&quot;</t4>"
        "<t5>\t\r\n \n</t5>"
        "<a:command>GetObject</a:command>"
        "<t6 a:x=\"1\" b:x=\"2\" plain=\"p\"/>"
        "</r>";
    SOAPRequestData data( body );
    ASSERT_EQ( 1, ParseXML( data ).first );
    KorvelSOAPTagData const& root = data.GetDocumentElement();
    EXPECT_EQ( "x", root.GetElementTextUnescaped( "t1" ) );
    EXPECT_EQ( "x  y", root.GetElementTextUnescaped( "t2" ) );
    EXPECT_EQ( "", root.GetTag( "t2" ).GetElementTextUnescaped( "e" ) );
    EXPECT_EQ( "<b>", root.GetElementTextUnescaped( "t3" ) );
    EXPECT_TRUE( root.GetTag( "t3" ).GetTagMap().empty() );
    EXPECT_EQ( "<&AB\"", root.GetElementTextUnescaped( "t4" ) );
    EXPECT_EQ( "", root.GetElementTextUnescaped( "t5" ) );
    // Vertical tab and form feed cannot be in a document; they are trimmed all the same.
    KorvelSOAPTagData assembled( nullptr, "e", "" );
    assembled.SetText( "\v\f x \t y\r" );
    assembled.TrimText();
    EXPECT_EQ( "x \t y", assembled.GetText() );
    EXPECT_EQ( "GetObject", root.GetElementTextUnescaped( "command" ) );
    EXPECT_EQ( "urn:a", root.GetTag( "command" ).GetNamespace() );
    KorvelSOAPTagData const& t6 = root.GetTag( "t6" );
    // Attributes by local name; the later of two in different namespaces stays.
    EXPECT_EQ( 2u, t6.GetAttributes().size() );
    EXPECT_EQ( "2", t6.GetAttributeText( "x" ) );
    EXPECT_EQ( "p", t6.GetAttributeText( "plain" ) );
}

TEST( SOAPRequestDataTest, BadBodiesAreRecordedWithExpatsErrors ) {
    struct Case {
        std::string body;
        std::string errorString;
    };
    Case const cases[] = {
        { "", "no element found" },
        { "<a><b></a>", "mismatched tag" },
        { "<a>&undefined;</a>", "undefined entity" },
        { "<a/><b/>", "junk after document element" },
        { "<a x=\"1\" x=\"2\"/>", "duplicate attribute" },
        { "<p:a/>", "unbound prefix" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.body );
        SOAPRequestData data( c.body );
        std::pair<int, int> const outcome = ParseXML( data );
        EXPECT_EQ( 0, outcome.first );
        EXPECT_NE( 0, outcome.second );
        EXPECT_TRUE( data.IsParsed() );
        EXPECT_EQ( 0, data.GetStatus() );
        EXPECT_EQ( outcome.second, data.GetError() );
        EXPECT_EQ( c.errorString, data.GetErrorString() );
    }

    std::string const nothing;
    SOAPRequestData empty( nothing );
    EXPECT_EQ( std::make_pair( 0, XML_ERROR_NO_ELEMENTS_CODE ), ParseXML( empty ) );
    EXPECT_EQ( "", empty.GetDocumentElement().GetName() );
    EXPECT_EQ( &empty.GetDocumentElement(), empty.GetRequestTag() );

    // The tree keeps what was built before the error.
    std::string const broken = "<a><b>text</b><c></a>";
    SOAPRequestData partial( broken );
    EXPECT_EQ( 0, ParseXML( partial ).first );
    EXPECT_EQ( "text", partial.GetDocumentElement().GetElementTextUnescaped( "b" ) );
}

TEST( SOAPRequestDataTest, EntityDeclarationsAreRefusedAndOtherDeclarationsIgnored ) {
    std::string const refused[] = {
        "<!DOCTYPE a [<!ENTITY e \"x\">]><a/>",
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY % p \"x\">]><a/>",
        "<!DOCTYPE a [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;\">]><a>&lol2;</a>",
    };
    for ( std::string const& body : refused ) {
        SCOPED_TRACE( body );
        SOAPRequestData data( body );
        try {
            ParseXML( data );
            ADD_FAILURE() << "accepted";
        } catch ( SOAPParsingException const& e ) {
            EXPECT_STREQ(
                "Illegal ENTITY declaration found.  ENTITY declarations are not allowed in SOAP",
                e.what() );
        }
        EXPECT_FALSE( data.IsParsed() );
    }

    std::string const accepted[] = {
        "<!DOCTYPE a><a><command>X</command></a>",
        "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/never.dtd\"><a><command>X</command></a>",
        "<!DOCTYPE a [<!ELEMENT a ANY>]><a><command>X</command></a>",
    };
    for ( std::string const& body : accepted ) {
        SCOPED_TRACE( body );
        SOAPRequestData data( body );
        EXPECT_EQ( 1, ParseXML( data ).first );
        EXPECT_EQ( "X", data.GetRequestTag()->GetElementTextUnescaped( "command" ) );
    }
}

TEST( SOAPRequestDataTest, WhatABodyCanMakeTheParserHoldIsBounded ) {
    auto const nested = []( std::size_t depth ) {
        std::string body;
        for ( std::size_t i = 0; i < depth; ++i ) {
            body += "<a>";
        }
        for ( std::size_t i = 0; i < depth; ++i ) {
            body += "</a>";
        }
        return body;
    };
    std::string const deepest = nested( SOAPRequestData::kMaxElementDepth );
    SOAPRequestData fits( deepest );
    EXPECT_EQ( 1, ParseXML( fits ).first );

    struct Case {
        std::string body;
        std::string text;
        std::size_t maxElements;
    };
    std::size_t const fewer = 1000;
    std::string many = "<r>";
    for ( std::size_t i = 0; i + 1 < fewer; ++i ) {
        many += "<a/>";
    }
    std::string const justEnough = many + "</r>";
    SOAPRequestData atLimit( justEnough, fewer );
    EXPECT_EQ( 1, ParseXML( atLimit ).first );
    many += "<a/></r>";
    // A namespace URI of 1,000 bytes would be stored again for every element.
    std::string const uri( 1000, 'u' );
    std::string prefixed = "<p:r xmlns:p=\"" + uri + "\">";
    for ( int i = 0; i < 10000; ++i ) {
        prefixed += "<p:a/>";
    }
    prefixed += "</p:r>";
    // Defaulted attributes of the document type declaration are stored for every element.
    std::string defaulted = "<!DOCTYPE r [<!ATTLIST a v CDATA \"" + std::string( 10000, 'v' ) +
                            "\">]><r>";
    for ( int i = 0; i < 2000; ++i ) {
        defaulted += "<a/>";
    }
    defaulted += "</r>";
    Case const cases[] = {
        { nested( SOAPRequestData::kMaxElementDepth + 1 ),
          "XMLRequestLimitExceeded: The request's elements nest more than 256 deep.",
          SOAPRequestData::kMaxElements },
        { many, "XMLRequestLimitExceeded: The request holds more than 1000 elements.", fewer },
        { prefixed,
          "XMLRequestLimitExceeded: The request's names, texts and attributes take more than 4 "
          "times its size.",
          SOAPRequestData::kMaxElements },
        { defaulted,
          "XMLRequestLimitExceeded: The request's names, texts and attributes take more than 4 "
          "times its size.",
          SOAPRequestData::kMaxElements },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        SOAPRequestData data( c.body, c.maxElements );
        try {
            ParseXML( data );
            ADD_FAILURE() << "accepted";
        } catch ( SOAPParsingException const& e ) {
            EXPECT_EQ( c.text, e.what() );
        }
        EXPECT_FALSE( data.IsParsed() );
    }
}

TEST( KorvelSOAPTagDataTest, ChildrenAreFoundByLocalNameWithTheNilRules ) {
    KorvelSOAPTagData root( nullptr, "urn:x:root", "" );
    EXPECT_EQ( "root", root.GetName() );
    EXPECT_EQ( "urn:x", root.GetNamespace() );
    EXPECT_EQ( "given", KorvelSOAPTagData( nullptr, "urn:x:root", "given" ).GetNamespace() );

    KorvelSOAPTagData* nilOnly = root.AddChild( "nil_only" );
    nilOnly->SetAttribute( "nil", "true" );
    nilOnly->SetText( "kept" );
    EXPECT_FALSE( root.HasTag( "nil_only" ) );
    EXPECT_EQ( "kept", root.GetElementTag( "nil_only" ).GetText() );
    EXPECT_EQ( "kept", root.GetElementTextUnescaped( "nil_only" ) );

    // A nil element followed by a non-nil one leaves only the second.
    KorvelSOAPTagData* first = root.AddChild( "a" );
    first->SetAttribute( "nil", "TRUE" );
    root.AddChild( "urn:y:a" )->SetText( "second" );
    EXPECT_EQ( "second", root.GetElementTag( "a" ).GetText() );
    EXPECT_EQ( "urn:y", root.GetElementTag( "a" ).GetNamespace() );

    // A non-nil element followed by anything of the name keeps both.
    root.AddChild( "a" )->SetText( "third" );
    EXPECT_TRUE( root.HasTag( "a" ) );
    EXPECT_THROW( root.GetElementTag( "a" ), TooManyTagsWithSameName );
    EXPECT_THROW( root.GetElementTextUnescaped( "a" ), TooManyTagsWithSameName );
    EXPECT_THROW( root.GetElementTextEscaped( "a" ), TooManyTagsWithSameName );
    EXPECT_EQ( "", root.GetElementTextUnescaped( "a", true ) );
    KorvelSOAPTagData::ChildList const& list = root.GetElementTagList( "a" );
    ASSERT_EQ( 2u, list.size() );
    EXPECT_EQ( "second", list.front().GetText() );
    EXPECT_EQ( "third", list.back().GetText() );

    try {
        root.GetElementTag( "missing" );
        ADD_FAILURE();
    } catch ( TagNotFound const& e ) {
        EXPECT_STREQ( "TagNotFound: The expected XML tag was not found. missing", e.what() );
    }
    EXPECT_THROW( root.GetElementTagList( "missing" ), TagNotFound );
    EXPECT_EQ( "", root.GetElementTextUnescaped( "missing" ) );
    EXPECT_EQ( "", root.GetElementTextEscaped( "missing" ) );
    EXPECT_FALSE( root.HasTag( "missing" ) );

    struct NilCase {
        char const* value;
        bool nil;
    };
    NilCase const nils[] = { { "true", true }, { "TRUE", true }, { "tRuE", true },
                             { "1", false },   { "yes", false }, { "true ", false } };
    for ( NilCase const& n : nils ) {
        SCOPED_TRACE( n.value );
        KorvelSOAPTagData element( nullptr, "e", "" );
        element.SetAttribute( "nil", n.value );
        EXPECT_EQ( n.nil, element.IsNil() );
    }
}

TEST( KorvelSOAPTagDataTest, ChildrenComeByNameThenDocumentOrderAndCopiesAreDeep ) {
    KorvelSOAPTagData root( nullptr, "root", "" );
    root.AddChild( "b" )->SetText( "b1" );
    root.AddChild( "a" )->SetText( "a1" );
    root.AddChild( "b" )->AddChild( "inner" )->SetText( "deep" );
    std::vector<KorvelSOAPTagData const*> const children =
        static_cast<KorvelSOAPTagData const&>( root ).GetChildren();
    ASSERT_EQ( 3u, children.size() );
    EXPECT_EQ( "a1", children[0]->GetText() );
    EXPECT_EQ( "b1", children[1]->GetText() );
    EXPECT_EQ( "deep", children[2]->GetElementTextUnescaped( "inner" ) );

    KorvelSOAPTagData copy = root;
    root.GetElementTagList( "a" ).front().SetText( "changed" );
    EXPECT_EQ( "a1", copy.GetElementTextUnescaped( "a" ) );
    EXPECT_EQ( "deep", copy.GetElementTagList( "b" ).back().GetElementTextUnescaped( "inner" ) );
}

TEST( KorvelSOAPTagDataTest, TextGettersEscapeAndDecodeBase64 ) {
    KorvelSOAPTagData root( nullptr, "root", "" );
    root.AddChild( "markup" )->SetText( "<a href=\"x\">'&'</a>" );
    EXPECT_EQ( "&lt;a href=&quot;x&quot;&gt;&#039;&amp;&#039;&lt;/a&gt;",
               root.GetElementTextEscaped( "markup" ) );

    struct Case {
        char const* base64;  // nullptr: no attribute
        std::string expected;
    };
    std::string const encoded = "aGk8Pg==";
    Case const cases[] = {
        { nullptr, encoded }, { "0", encoded }, { "", "hi<>" },
        { "false", "hi<>" },  { "1", "hi<>" },  { "00", "hi<>" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.base64 == nullptr ? "none" : c.base64 );
        KorvelSOAPTagData element( nullptr, "e", "" );
        KorvelSOAPTagData* child = element.AddChild( "text" );
        child->SetText( encoded );
        if ( c.base64 != nullptr ) {
            child->SetAttribute( "base64", c.base64 );
        }
        EXPECT_EQ( c.expected, element.GetElementTextUnescapedCheckingForBase64( "text" ) );
    }
    KorvelSOAPTagData bad( nullptr, "e", "" );
    KorvelSOAPTagData* child = bad.AddChild( "text" );
    child->SetText( "not base64!" );
    child->SetAttribute( "base64", "1" );
    EXPECT_THROW( bad.GetElementTextUnescapedCheckingForBase64( "text" ), InvalidBase64 );
    EXPECT_EQ( "", bad.GetElementTextUnescapedCheckingForBase64( "missing" ) );
    bad.AddChild( "text" );
    EXPECT_THROW( bad.GetElementTextUnescapedCheckingForBase64( "text" ), TooManyTagsWithSameName );
    EXPECT_EQ( "", bad.GetElementTextUnescapedCheckingForBase64( "text", true ) );
}

TEST( KorvelSOAPTagDataTest, TruthAndNumberRulesDiffer ) {
    struct Case {
        std::string text;
        bool loadedBool;  // XMLLoad with the default true
        bool attribute;   // GetBooleanTagAttribute with the default true
        unsigned number;  // XMLLoad with the default 77
    };
    Case const cases[] = {
        { "true", true, true, 77 },
        { "True", true, true, 77 },
        { "1", true, true, 1 },
        { "0", false, false, 0 },
        { "false", false, false, 77 },
        // An empty text gives the default to XMLLoad, false to the attribute reader.
        { "", true, false, 77 },
        { "yes", false, false, 77 },
        { "on", false, false, 77 },
        { "2", false, false, 2 },
        { "true ", false, false, 77 },
        { "12", false, false, 12 },
        { "+12", false, false, 12 },
        { "12a", false, false, 77 },
        { " 12", false, false, 77 },
        { "-1", false, false, 4294967295u },
        { "4294967296", false, false, 77 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( "\"" + c.text + "\"" );
        KorvelSOAPTagData element( nullptr, "e", "" );
        element.SetText( c.text );
        element.SetAttribute( "flag", c.text );
        bool loaded = false;
        XMLLoad( element, loaded, true );
        EXPECT_EQ( c.loadedBool, loaded );
        EXPECT_EQ( c.attribute, GetBooleanTagAttribute( element, "flag", true ) );
        unsigned number = 0;
        XMLLoad( element, number, 77 );
        EXPECT_EQ( c.number, number );
        XMLLoad( element, number, 77u );
        EXPECT_EQ( c.number, number );
    }
    KorvelSOAPTagData element( nullptr, "e", "" );
    EXPECT_TRUE( GetBooleanTagAttribute( element, "absent", true ) );
    EXPECT_FALSE( GetBooleanTagAttribute( element, "absent", false ) );
    unsigned number = 5;
    XMLLoad( element, number );
    EXPECT_EQ( 0u, number );
    element.SetText( "text" );
    std::string text;
    XMLLoad( element, text );
    EXPECT_EQ( "text", text );
}

TEST( KorvelSOAPTagDataTest, XMLOutputDropsAttributesAndWritesTextAfterChildren ) {
    std::string const body =
        "<p:root xmlns:p=\"urn:p\" a=\"1\">x &amp; y<b>2</b><a n=\"v\">1</a><b/></p:root>";
    SOAPRequestData data( body );
    ASSERT_EQ( 1, ParseXML( data ).first );
    EXPECT_EQ( "<root><a>1</a>\n<b>2</b>\n<b></b>\nx &amp; y</root>\n",
               data.GetDocumentElement().GetXML() );
}
