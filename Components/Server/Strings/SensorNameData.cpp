// SensorNameData.cpp - a sensor's name record, its columns and their XML and JSON forms.

#include "Server/Strings/SensorNameData.h"

#include <json/value.h>

#include <algorithm>

#include "XML/JSONWriter.h"
#include "XML/XMLWriter.h"

namespace {

// Byte by byte, A to Z only: the server runs in the POSIX locale, and UTF-8 stays as it is.
std::string LowerCased( std::string const& text ) {
    std::string lower = text;
    for ( char& c : lower ) {
        if ( c >= 'A' && c <= 'Z' ) {
            c = static_cast<char>( c - 'A' + 'a' );
        }
    }
    return lower;
}

void SaveField( XMLWriter& writer, char const* name, std::string const& text ) {
    writer.StartElement( name, {} );
    writer.ReadText( text );
    writer.EndElement();
}

void SaveField( XMLWriter& writer, char const* name, char const* text ) {
    writer.StartElement( name, {} );
    if ( text != nullptr ) {
        writer.ReadText( text );
    }
    writer.EndElement();
}

void SaveField( XMLWriter& writer, char const* name, std::uint32_t value ) {
    SaveField( writer, name, std::to_string( value ) );
}

void SaveField( XMLWriter& writer, char const* name, bool value ) {
    SaveField( writer, name, value ? "1" : "0" );
}

template <typename T>
void SaveField( JSONWriter& writer, char const* name, T const& value ) {
    writer.StartObject( name );
    writer.SetValue( Json::Value( value ) );
    writer.EndObject();
}

// A type without a name leaves the member null.
void SaveField( JSONWriter& writer, char const* name, char const* text ) {
    writer.StartObject( name );
    if ( text != nullptr ) {
        writer.SetValue( Json::Value( text ) );
    }
    writer.EndObject();
}

template <typename Writer>
void SerializeSubColumnData( Writer& writer, SubColumnData const& column ) {
    SaveField( writer, "name", column.name );
    SaveField( writer, "index", column.index );
    SaveField( writer, "value_type", ValueTypeName( column.value_type ) );
    SaveField( writer, "ignore_case_flag", column.ignore_case_flag );
    SaveField( writer, "hidden_flag", column.hidden_flag );
    SaveField( writer, "exclude_from_parse_flag", column.exclude_from_parse_flag );
}

}  // namespace

char const* ValueTypeName( QueryMessage::FilterOperation::OperatorType type ) {
    static char const* const names[] = { "Hash",    "String",   "Version",  "Numeric",
                                         "DAZDate", "IPAddress", "WMIDate", "TimeDiff",
                                         "DataSize", "NumericInteger" };
    if ( type < std::size( names ) ) {
        return names[type];
    }
    return type == QueryMessage::FilterOperation::RegexMatch ? "RegexMatch" : nullptr;
}

void XMLSave( XMLWriter& writer, SubColumnData const& column ) {
    SerializeSubColumnData( writer, column );
}

void JSONSave( JSONWriter& writer, SubColumnData const& column ) {
    SerializeSubColumnData( writer, column );
}

SensorNameData::SensorNameData( std::uint32_t hash,
                                std::string const& name,
                                OperatorType value_type,
                                bool ignore_case_flag,
                                std::string const& delimiter,
                                std::string const& parameter_definition,
                                std::uint32_t max_strings )
    : name( name ),
      lower_case_name( LowerCased( name ) ),
      display_name( name ),
      delimiter( delimiter ),
      parameter_definition( parameter_definition ),
      max_strings( max_strings ),
      hash( hash ),
      value_type( value_type ),
      ignore_case_flag( ignore_case_flag ) {}

void SensorNameData::SetName( std::string const& newName ) {
    name = newName;
    lower_case_name = LowerCased( newName );
}

void SensorNameData::AddSubColumn( SubColumnData const& column ) {
    auto const same = std::find_if( subcolumns.begin(), subcolumns.end(),
                                    [&]( SubColumnData const& c ) { return c.index == column.index; } );
    if ( same != subcolumns.end() ) {
        *same = column;
    } else {
        subcolumns.push_back( column );
    }
}

void SensorNameData::AddSubColumn( std::string const& columnName,
                                   std::uint32_t columnIndex,
                                   OperatorType columnValueType,
                                   bool columnIgnoreCase,
                                   bool columnHidden,
                                   bool columnExcludeFromParse ) {
    SubColumnData column;
    column.name = columnName;
    column.index = columnIndex;
    column.value_type = columnValueType;
    column.ignore_case_flag = columnIgnoreCase;
    column.hidden_flag = columnHidden;
    column.exclude_from_parse_flag = columnExcludeFromParse;
    AddSubColumn( column );
}

void SensorNameData::DeleteSubColumn( std::uint32_t columnIndex ) {
    std::erase_if( subcolumns, [&]( SubColumnData const& c ) { return c.index == columnIndex; } );
}

bool operator==( SensorNameData const& a, SensorNameData const& b ) {
    return a.name == b.name && a.ignore_case_flag == b.ignore_case_flag &&
           a.display_name == b.display_name && a.delimiter == b.delimiter && a.query == b.query &&
           a.parameter_definition == b.parameter_definition && a.hash == b.hash &&
           a.value_type == b.value_type && a.subcolumns == b.subcolumns;
}
