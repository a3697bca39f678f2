// XMLWriterTest.cpp - start and end tags, name checks, callbacks and the size limit.

#include "XML/XMLWriter.h"

#include <vector>

#include <gtest/gtest.h>

#include "Runtime/AbsoluteTime.h"

namespace {

using Attributes = std::map<std::string, std::string>;

TEST( XMLWriterTest, WritesNestedElementsWithEscapedAttributes ) {
    std::string out = "kept:";
    XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
    writer.StartElement( "outer", { { "b", "x&y<\"'>" }, { "a", "1" } } );
    writer.StartElement( "inner", {} );
    EXPECT_EQ( 2u, writer.GetElementStackSize() );
    writer.EndElement();
    writer.EndElement();
    EXPECT_EQ( 0u, writer.GetElementStackSize() );
    EXPECT_EQ( "kept:<outer a=\"1\" b=\"x&amp;y&lt;&quot;&#039;&gt;\"><inner></inner>\n</outer>\n",
               out );
}

TEST( XMLWriterTest, ExtraClosingTagFails ) {
    std::string out;
    XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
    writer.StartElement( "a", {} );
    writer.EndElement();
    try {
        writer.EndElement();
        FAIL() << "no exception";
    } catch ( InvalidXMLName const& ) {
        FAIL() << "wrong exception";
    } catch ( DetailedException const& e ) {
        EXPECT_STREQ( "Invalid extra XML closing tag", e.what() );
    }
    EXPECT_EQ( "<a></a>\n", out );

    XMLWriter silent( 100 );
    EXPECT_THROW( silent.EndElement(), DetailedException );
}

TEST( XMLWriterTest, NamesThatCouldBreakATagAreRejected ) {
    struct {
        char const* name;
        bool valid;
    } const cases[] = {
        { "computer", true },
        { "ds:Signature", true },
        { "x-y_z.1", true },
        { "a&b", false },
        { "a<b", false },
        { "a>b", false },
        { "a\"b", false },
        { "a'b", false },
        // Each of these would let a name write an attribute or end the tag.
        { "", false },
        { "two words", false },
        { "a b=1", false },
        { "a=b", false },
        { "a/", false },
        { "!--", false },
        { "?pi", false },
        { "a\tb", false },
        { "a\nb", false },
        { "a\x01", false },
        { "a\x7f", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        std::string out;
        XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
        if ( c.valid ) {
            EXPECT_NO_THROW( writer.StartElement( c.name, {} ) );
            EXPECT_NO_THROW( writer.StartElement( "e", { { c.name, "v" } } ) );
            continue;
        }
        try {
            writer.StartElement( c.name, {} );
            ADD_FAILURE() << "element name accepted";
        } catch ( InvalidXMLName const& e ) {
            EXPECT_EQ( std::string( "InvalidXMLName:  " ) + c.name, e.what() );
        }
        EXPECT_THROW( writer.StartElement( "e", { { "ok", "v" }, { c.name, "v" } } ),
                      InvalidXMLName );
        // A rejected name leaves neither part of a tag nor an open element behind.
        EXPECT_EQ( "", out );
        EXPECT_EQ( 0u, writer.GetElementStackSize() );
    }
}

TEST( XMLWriterTest, CallbacksSeeEveryWriteAndMaySuppressIt ) {
    std::string out;
    XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
    std::vector<std::string> seen;
    writer.SetCallback( XMLWriter::EventStartElement, [&]( XMLWriter& w, std::string const& name ) {
        seen.push_back( name + "@" + std::to_string( w.GetElementStackSize() ) );
        return name != "hidden";
    } );
    bool allowEnd = true;
    writer.SetCallback( XMLWriter::EventEndElement, [&]( XMLWriter&, std::string const& text ) {
        seen.push_back( "end" + text );
        return allowEnd;
    } );
    writer.SetCallback( static_cast<XMLWriter::XMLEvent>( 6 ),
                        []( XMLWriter&, std::string const& ) {
                            ADD_FAILURE() << "slot 6 does not exist";
                            return false;
                        } );

    writer.StartElement( "shown", {} );
    writer.StartElement( "hidden", {} );  // suppressed: not written, not pushed
    allowEnd = false;
    writer.EndElement();  // suppressed: the element stays open
    EXPECT_EQ( "<shown>", out );
    EXPECT_EQ( 1u, writer.GetElementStackSize() );
    allowEnd = true;
    writer.EndElement();
    EXPECT_EQ( "<shown></shown>\n", out );
    EXPECT_EQ( ( std::vector<std::string>{ "shown@0", "hidden@1", "end", "end" } ), seen );
    EXPECT_TRUE( writer.DoCallback( static_cast<XMLWriter::XMLEvent>( 6 ), "" ) );

    // An empty function clears the slot.
    writer.SetCallback( XMLWriter::EventStartElement, XMLWriter::Callback() );
    writer.StartElement( "hidden", {} );
    EXPECT_EQ( 1u, writer.GetElementStackSize() );
}

// A writer without output walks a serialisation: callbacks, name checks and the element stack,
// but no text.
TEST( XMLWriterTest, WriterWithoutOutputKeepsItsStack ) {
    XMLWriter writer( 10 );
    unsigned starts = 0;
    writer.SetCallback( XMLWriter::EventStartElement, [&]( XMLWriter&, std::string const& ) {
        ++starts;
        return true;
    } );
    writer.StartElement( "a", { { "bad<name", "v" } } );  // attributes are not looked at
    writer.StartElement( std::string( 300, 'b' ), {} );   // no size limit without output
    EXPECT_THROW( writer.StartElement( "c&", {} ), InvalidXMLName );
    EXPECT_EQ( 3u, starts );
    EXPECT_EQ( 2u, writer.GetElementStackSize() );
    writer.EndElement();
    writer.EndElement();
    EXPECT_EQ( 0u, writer.GetElementStackSize() );
}

// The limit is checked a growth step (256 bytes) ahead, at the growth that follows every
// 256 bytes written; so the writer fails before the output itself reaches the limit.
TEST( XMLWriterTest, SizeLimitIsCheckedAtEachGrowth ) {
    std::string const name( 100, 'n' );  // start tag 102 bytes, end tag 104
    std::string out;
    XMLWriter writer( out, 1000 );
    // Growths at 308 bytes (308 + 256 fits), at 618 (874 fits) and at 926 (1182 does not).
    for ( int i = 0; i < 4; ++i ) {
        writer.StartElement( name, {} );
        writer.EndElement();
    }
    EXPECT_THROW( writer.StartElement( name, {} ), GeneratedXMLTooLarge );
    EXPECT_EQ( 926u, out.size() );

    std::string unlimited;
    XMLWriter big( unlimited, XMLWriter::NO_SIZE_LIMIT );
    for ( int i = 0; i < 100; ++i ) {
        big.StartElement( name, {} );
        big.EndElement();
    }
    EXPECT_EQ( 100u * 206, unlimited.size() );
}

TEST( XMLWriterTest, WritesTextCDATAAndReadyMadeXML ) {
    std::string out;
    XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
    writer.StartElement( "a", {} );
    writer.StartElement( "empty", {} );
    writer.EndElement();
    writer << "say \"hi\" & 'bye' <now>";
    writer.ReadCDATA( "x]]>y]]>z" );
    writer.StartCDATA();
    writer.EndCDATA();
    writer.ReadXML( "<raw a='1'/>" );
    XMLSave( writer, false );
    XMLSave( writer, 42 );
    XMLSave( writer, 0.1 );
    XMLSave( writer, "lit" );
    XMLSave( writer, AbsoluteTime( 0 ) );
    writer.WriteElement( "n", 7u, { { "k", "v" } } );
    writer.WriteElement( "flag", true, {} );
    writer.EndElement();
    EXPECT_EQ(
        "<a><empty></empty>\n"
        "say &quot;hi&quot; &amp; &#039;bye&#039; &lt;now&gt;"
        "<![CDATA[x]]><![CDATA[]]]]><![CDATA[>y]]><![CDATA[]]]]><![CDATA[>z]]>"
        "<![CDATA[]]>"
        "<raw a='1'/>"
        "0420.10000000000000001lit2001-01-01T00:00:00"
        "<n k=\"v\">7</n>\n<flag>1</flag>\n"
        "</a>\n",
        out );
}

// Text XML cannot carry goes into Base64; TAB, LF and CR are ordinary text.
TEST( XMLWriterTest, SaveFallsBackToBase64 ) {
    std::string out;
    XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
    XMLSave( writer, "t", "a\tb\nc\r", {} );
    XMLSave( writer, "b", std::string( "\x01\xff", 2 ), { { "base64", "0" }, { "z", "1" } } );
    XMLSaveCDATA( writer, "c", "<x>", {} );
    EXPECT_EQ( "<t>a\tb\nc\r</t>\n<b base64=\"1\" z=\"1\">Af8=</b>\n<c><![CDATA[<x>]]></c>\n",
               out );
}

TEST( XMLWriterTest, ReadTextRefusesControlBytes ) {
    for ( char const c : { '\0', '\x01', '\x08', '\x0b', '\x0c', '\x1f', '\x7f' } ) {
        SCOPED_TRACE( static_cast<int>( c ) );
        std::string out;
        XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
        writer.StartElement( "a", {} );
        try {
            writer.ReadText( std::string( "ab" ) + c );
            ADD_FAILURE() << "text accepted";
        } catch ( InvalidXMLText const& e ) {
            EXPECT_STREQ( "InvalidXMLText: text holds a control character XML cannot carry",
                          e.what() );
        }
        EXPECT_EQ( "<a>", out );
    }
    // Bytes from 0x80 are UTF-8 and pass.
    std::string out;
    XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
    writer.ReadText( "\xc3\xa9" );
    EXPECT_EQ( "\xc3\xa9", out );
}

TEST( XMLWriterTest, WalkWithoutOutputRaisesEveryEventButTheCDATAMarkers ) {
    XMLWriter writer( 10 );
    std::vector<std::string> seen;
    for ( int e = XMLWriter::EventStartElement; e <= XMLWriter::EventReadCDATA; ++e ) {
        writer.SetCallback( static_cast<XMLWriter::XMLEvent>( e ),
                            [&seen, e]( XMLWriter&, std::string const& text ) {
                                seen.push_back( std::to_string( e ) + ":" + text );
                                return true;
                            } );
    }
    writer.StartElement( "a", {} );
    writer.ReadText( "t\x01" );  // no output, so nothing to refuse
    writer.ReadCDATA( "c" );
    writer.ReadXML( std::string( 100, 'x' ) );  // neither an event nor a size check
    writer.EndElement();
    EXPECT_EQ( ( std::vector<std::string>{ "0:a", "4:t\x01", "5:c", "1:" } ), seen );
    EXPECT_EQ( 0u, writer.GetCurrentPosition() );
    EXPECT_EQ( 0u, writer.Length() );
    EXPECT_EQ( "", writer.GetTextSection( 0, XMLWriter::NO_SIZE_LIMIT ) );
}

TEST( XMLWriterTest, SuppressedCDATAMarkersLeaveTheContent ) {
    std::string out;
    XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
    auto const refuse = []( XMLWriter&, std::string const& ) { return false; };
    writer.SetCallback( XMLWriter::EventStartCDATA, refuse );
    writer.ReadCDATA( "a" );
    writer.SetCallback( XMLWriter::EventStartCDATA, XMLWriter::Callback() );
    writer.SetCallback( XMLWriter::EventEndCDATA, refuse );
    writer.ReadCDATA( "b" );
    writer.SetCallback( XMLWriter::EventReadCDATA, refuse );
    writer.ReadCDATA( "c" );
    writer.SetCallback( XMLWriter::EventReadText, refuse );
    writer.ReadText( "d" );
    EXPECT_EQ( "a]]><![CDATA[b", out );
}

// A part is dropped by cutting the output and the element stack back to where it began.
TEST( XMLWriterTest, RollsBackAPartlyWrittenPart ) {
    std::string out;
    XMLWriter writer( out, XMLWriter::NO_SIZE_LIMIT );
    writer.StartElement( "result", {} );
    unsigned const position = writer.GetCurrentPosition();
    unsigned const depth = writer.GetElementStackSize();
    EXPECT_EQ( 8u, position );
    writer.StartElement( "row", {} );
    writer.StartElement( "cell", {} );
    writer << "x";
    // Nothing has grown since construction, so only a start of 0 gives a section.
    EXPECT_EQ( "", writer.GetTextSection( position, XMLWriter::NO_SIZE_LIMIT ) );
    EXPECT_EQ( "<result><row><cell>x", writer.GetTextSection( 0, XMLWriter::NO_SIZE_LIMIT ) );
    EXPECT_EQ( "<result>", writer.GetTextSection( 0, 8 ) );
    EXPECT_EQ( "", writer.GetTextSection( 0, 20 ) );  // ends at the output's end
    writer.TruncateOutput( position );
    writer.ReduceElementStack( depth );
    writer.ReduceElementStack( 5 );  // deeper than the stack: nothing changes
    EXPECT_EQ( 1u, writer.GetElementStackSize() );
    writer.TruncateOutput( 1000 );
    writer.EndElement();
    EXPECT_EQ( "<result></result>\n", out );

    // After a growth the recorded length moves up with the output.
    writer.ReadXML( std::string( 300, 'y' ) );
    EXPECT_EQ( std::string( 300, 'y' ), writer.GetTextSection( 18, XMLWriter::NO_SIZE_LIMIT ) );
    writer.TruncateOutput( 5 );  // the recorded length now lies past the output
    EXPECT_EQ( "", writer.GetTextSection( 10, XMLWriter::NO_SIZE_LIMIT ) );

    std::string other = "pre";
    writer.StartElement( "open", {} );
    writer.SetOutput( other );
    EXPECT_EQ( 0u, writer.GetElementStackSize() );
    EXPECT_EQ( 3u, writer.GetCurrentPosition() );
    writer.WriteElement( "b", 1, {} );
    EXPECT_EQ( "pre<b>1</b>\n", other );
    EXPECT_EQ( "<resu<open>", out );
}

TEST( XMLWriterTest, DestructionClosesOpenElements ) {
    std::string out;
    {
        XMLWriter writer( out, 10 );
        writer.StartElement( "a", {} );
        writer.StartElement( "b", {} );
    }
    EXPECT_EQ( "<a><b></b>\n</a>\n", out );
}

// Text is checked unescaped before it is appended, so escaping may pass the check's figure.
TEST( XMLWriterTest, TextAndReadyMadeXMLAreCheckedAgainstTheLimit ) {
    std::string out;
    XMLWriter writer( out, 1000 );
    writer.ReadXML( std::string( 700, 'x' ) );  // a growth: 700 + 256 fits
    writer.ReadText( std::string( 50, '&' ) );  // 750 fits; 250 bytes written, no growth yet
    EXPECT_EQ( 950u, out.size() );
    EXPECT_THROW( writer.ReadText( std::string( 51, 'a' ) ), GeneratedXMLTooLarge );
    EXPECT_THROW( writer.ReadXML( std::string( 51, 'a' ) ), GeneratedXMLTooLarge );
    EXPECT_EQ( 950u, out.size() );
    // This one fits, but the growth it brings on looks a step ahead and fails after the append.
    EXPECT_THROW( writer.ReadText( std::string( 50, 'a' ) ), GeneratedXMLTooLarge );
    EXPECT_EQ( 1000u, out.size() );
}

}  // namespace
