// XMLElementTest.cpp - qualified names, lookups by local name and case, attributes and values.

#include "XML/XMLElement.h"

#include <gtest/gtest.h>

namespace {

TEST( XMLElementTest, SplitsQualifiedNamesAtTheLastColon ) {
    struct {
        char const* qualified;
        char const* prefix;
        char const* name;
    } const cases[] = {
        { "a", "", "a" },
        { "ds:Signature", "ds", "Signature" },
        { "urn:x:y:Local", "urn:x:y", "Local" },
        { "a:", "a", "" },
        { "", "", "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.qualified );
        XMLElement const element( c.qualified );
        EXPECT_EQ( c.prefix, element.m_prefix );
        EXPECT_EQ( c.name, element.m_name );
        EXPECT_EQ( c.qualified, element.GetFullyQualifiedName() );
        EXPECT_TRUE( element.NameEquals( c.qualified ) );
    }
}

TEST( XMLElementTest, ChildrenAreFoundByLocalNameWithCaseIgnored ) {
    XMLElement root( "root" );
    root.AddChild( "ds:Signature" ).SetText( "sig" );
    root.AddChild( "item" ).SetText( "first" );
    root.AddChild( "p:ITEM" ).SetText( "second" );

    EXPECT_TRUE( root.HasChild( "signature" ) );
    EXPECT_EQ( "sig", root.GetChild( "SIGNATURE" ).m_text );
    EXPECT_FALSE( root.HasChild( "ds:Signature" ) );
    EXPECT_THROW( root.GetChild( "ds:Signature" ), XMLElementNotFound );

    XMLElement const& signature = root.GetChild( "signature" );
    EXPECT_TRUE( signature.NameEquals( "DS:SIGNATURE" ) );
    EXPECT_FALSE( signature.NameEquals( "Signature" ) );
    EXPECT_FALSE( signature.NameEquals( "dsxSignature" ) );

    EXPECT_EQ( "first", root.GetChild( "item" ).m_text );
    XMLElement const extracted = root.ExtractChild( "Item" );
    EXPECT_EQ( "first", extracted.m_text );
    EXPECT_EQ( "second", root.GetChild( "item" ).m_text );
    ASSERT_EQ( 2u, root.m_children.size() );
    EXPECT_THROW( root.ExtractChild( "missing" ), XMLElementNotFound );
    EXPECT_EQ( 2u, root.m_children.size() );

    // Copies are deep.
    XMLElement copy = root;
    copy.GetChild( "item" ).SetText( "changed" );
    EXPECT_EQ( "second", root.GetChild( "item" ).m_text );
}

TEST( XMLElementTest, AttributesMatchWithCaseIgnoredFirstInByteOrder ) {
    XMLElement element( "e" );
    element.SetAttribute( "id", "2" );
    element.SetAttribute( "ID", "1" );
    element.SetAttribute( "id", "3" );  // replaces only the exact name
    EXPECT_EQ( 2u, element.m_attributes.size() );
    EXPECT_EQ( "1", element.GetAttribute( "id" ) );
    EXPECT_TRUE( element.HasAttribute( "Id" ) );
    EXPECT_FALSE( element.HasAttribute( "i" ) );
    EXPECT_THROW( element.GetAttribute( "name" ), XMLAttributeNotFound );

    struct {
        char const* value;
        bool expected;
    } const cases[] = {
        { "true", true }, { "True", true }, { "TRUE", true }, { "1", true },      { "yes", false },
        { "0", false },   { "", false },    { " 1", false },  { "true ", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.value );
        element.SetAttribute( "flag", c.value );
        EXPECT_EQ( c.expected, element.GetAttributeBool( "FLAG", !c.expected ) );
    }
    EXPECT_TRUE( element.GetAttributeBool( "absent", true ) );
    EXPECT_FALSE( element.GetAttributeBool( "absent", false ) );
}

TEST( XMLElementTest, TrimTextKeepsInnerWhiteSpace ) {
    XMLElement element( "e" );
    element.SetText( " \t\r\n\v\f" );
    element.TrimText();
    EXPECT_EQ( "", element.m_text );
    element.SetText( "\n a  b \v" );
    element.ReadText( "c\f" );
    element.TrimText();
    EXPECT_EQ( "a  b \vc", element.m_text );
}

TEST( XMLElementTest, ChildValuesConvertOrFallBackToTheDefault ) {
    XMLElement element( "e" );
    element.AddChild( "count" ).SetText( "42" );
    element.AddChild( "bad" ).SetText( "4x" );
    element.AddChild( "name" ).SetText( "" );
    EXPECT_EQ( 42, element.GetChildValue<int>( "COUNT", 7 ) );
    EXPECT_EQ( 7, element.GetChildValue<int>( "bad", 7 ) );
    EXPECT_EQ( 7, element.GetChildValue<int>( "missing", 7 ) );
    EXPECT_EQ( "", element.GetChildValue<std::string>( "name", "default" ) );
    unsigned long out = 0;
    element.MapChildValue<unsigned long>( "count", out, 9 );
    EXPECT_EQ( 42u, out );
    element.MapChildValue<unsigned long>( "bad", out, 9 );
    EXPECT_EQ( 9u, out );
}

}  // namespace
