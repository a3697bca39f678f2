// SerializationTest.cpp - one serialising template writing JSON and XML through the forwarders.

#include "XML/Serialization.h"

#include <gtest/gtest.h>

#include "XML/JSONWriter.h"
#include "XML/XMLWriter.h"

namespace {

template <typename Serializer>
void SerializeComputer( Serializer& serializer ) {
    SerializeStartObject( serializer, "computer" );
    SerializeStartContainer( serializer, "ids" );
    for ( int i = 0; i < 2; ++i ) {
        SerializeStartObject( serializer, "id" );
        SerializeEndObject( serializer );
    }
    SerializeEndContainer( serializer );
    SerializeEndObject( serializer );
}

TEST( SerializationTest, OneTemplateWritesBothForms ) {
    std::string xml;
    XMLWriter xmlWriter( xml, XMLWriter::NO_SIZE_LIMIT );
    XMLSerializer xmlSerializer( xmlWriter );
    SerializeComputer( xmlSerializer );
    EXPECT_EQ( "<computer><ids><id></id>\n<id></id>\n</ids>\n</computer>\n", xml );

    JSONWriter jsonWriter;
    JSONSerializer jsonSerializer( jsonWriter );
    SerializeComputer( jsonSerializer );
    EXPECT_EQ( "{\"computer\":{\"ids\":[{\"id\":null},{\"id\":null}]}}\n",
               jsonWriter.GetString( false ) );
}

// XML's end forwarders reach a derived writer's end tag.
TEST( SerializationTest, EndGoesThroughTheVirtualEndElement ) {
    struct CountingWriter : XMLWriter {
        explicit CountingWriter( std::string& out ) : XMLWriter( out, NO_SIZE_LIMIT ) {}

        void EndElement() override {
            ++ends;
            XMLWriter::EndElement();
        }

        int ends = 0;
    };

    std::string xml;
    CountingWriter writer( xml );
    XMLSerializer serializer( writer );
    SerializeStartObject( serializer, "a" );
    SerializeStartContainer( serializer, "b" );
    SerializeEndContainer( serializer );
    SerializeEndObject( serializer );
    EXPECT_EQ( 2, writer.ends );
    EXPECT_EQ( "<a><b></b>\n</a>\n", xml );
}

}  // namespace
