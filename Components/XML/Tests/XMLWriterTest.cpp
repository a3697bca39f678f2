// XMLWriterTest.cpp - start and end tags, name checks, callbacks and the size limit.

#include "XML/XMLWriter.h"

#include <vector>

#include <gtest/gtest.h>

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

TEST( XMLWriterTest, NamesThatEscapingWouldChangeAreRejected ) {
    struct {
        char const* name;
        bool valid;
    } const cases[] = {
        { "computer", true },
        // Nothing but the five escaped characters is tested.
        { "", true },
        { "two words", true },
        { "a&b", false },
        { "a<b", false },
        { "a>b", false },
        { "a\"b", false },
        { "a'b", false },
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

}  // namespace
