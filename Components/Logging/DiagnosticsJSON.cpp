// DiagnosticsJSON.cpp - the JSON form of diagnostic groups.

#include "Logging/DiagnosticsJSON.h"

#include <json/reader.h>
#include <json/value.h>

#include <cstdint>

#include <boost/lexical_cast.hpp>

#include "XML/JSONWriter.h"

namespace {

std::string BlanksToUnderscores( std::string text ) {
    for ( char& c : text ) {
        if ( c == ' ' ) {
            c = '_';
        }
    }
    return text;
}

Json::Value RenderValue( std::string const& text, ServerDiagnosticData::ValueFormat format ) {
    switch ( format ) {
    case ServerDiagnosticData::FormatNumber:
        try {
            return Json::Value(
                static_cast<Json::UInt64>( boost::lexical_cast<std::uint64_t>( text ) ) );
        } catch ( boost::bad_lexical_cast const& ) {
            return Json::Value( static_cast<Json::UInt64>( 0 ) );
        }
    case ServerDiagnosticData::FormatBool:
        return Json::Value( text == "true" );
    case ServerDiagnosticData::FormatJSON: {
        Json::Value parsed;
        Json::Reader reader;
        if ( reader.parse( text, parsed, true ) ) {
            return parsed;
        }
        return Json::Value( text );
    }
    default:
        return Json::Value( text );
    }
}

}  // namespace

void JSONSave( JSONWriter& writer, ServerDiagnosticData const& data ) {
    writer.StartContainer( BlanksToUnderscores( data.GetName() ) );
    for ( auto const& [key, value] : data.GetValues() ) {
        // Formats above the known ones come from newer writers; they have no rendering here.
        if ( static_cast<unsigned>( value.second ) > 4 ) {
            continue;
        }
        writer.StartObject( BlanksToUnderscores( key ) );
        writer.SetValue( RenderValue( value.first, value.second ) );
        writer.EndObject();
    }
    writer.EndContainer();
}

void SerializeServerDiagnosticsAsJSON( boost::filesystem::basic_ofstream<char>& stream,
                                       std::vector<ServerDiagnosticData> const& data ) {
    JSONWriter writer;
    writer.StartContainer( "info" );
    for ( auto const& group : data ) {
        JSONSave( writer, group );
    }
    writer.EndContainer();
    writer.EndContainer();
    std::string const text = writer.GetString( true );
    stream.write( text.data(), static_cast<std::streamsize>( text.size() ) );
}
