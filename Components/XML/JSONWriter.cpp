// JSONWriter.cpp - the step-by-step builder of one JSON document.

#include "XML/JSONWriter.h"

#include <json/value.h>
#include <json/writer.h>

#include "Foundation/TimeText.h"
#include "Runtime/AbsoluteTime.h"

JSONWriter::JSONWriter() : m_root( std::make_unique<Json::Value>( Json::objectValue ) ) {
    m_stack.push_back( m_root.get() );
}

JSONWriter::~JSONWriter() = default;

Json::Value& JSONWriter::GetCurrentObject() {
    if ( m_stack.empty() ) {
        throw InvalidJSONStructure();
    }
    return *m_stack.back();
}

void JSONWriter::OpenMember( std::string const& name, Json::Value const& initial ) {
    Json::Value& current = GetCurrentObject();
    if ( current.isNull() ) {
        current = Json::Value( Json::objectValue );
    }
    Json::Value* target;
    if ( current.isArray() ) {
        Json::Value& element = current.append( Json::Value( Json::objectValue ) );
        target = &( element[name] = initial );
    } else if ( current.isObject() ) {
        target = &( current[name] = initial );
    } else {
        throw InvalidJSONStructure();
    }
    m_stack.push_back( target );
}

void JSONWriter::StartObject( std::string const& name ) {
    OpenMember( name, Json::Value() );
}

void JSONWriter::StartContainer( std::string const& name ) {
    OpenMember( name, Json::Value( Json::arrayValue ) );
}

void JSONWriter::EndObject() {
    if ( !m_stack.empty() ) {
        m_stack.pop_back();
    }
}

void JSONWriter::EndContainer() {
    EndObject();
}

Json::Value& JSONWriter::GetRoot() {
    return *m_root;
}

bool JSONWriter::HasContent() const {
    return !m_root->empty();
}

void JSONWriter::SetValue( Json::Value const& value ) {
    GetCurrentObject() = value;
}

std::string JSONWriter::GetString( bool styled ) const {
    // Rendering needs no open value: a writer whose root was closed still renders.
    if ( styled ) {
        Json::StyledWriter writer;
        return writer.write( *m_root );
    }
    Json::FastWriter writer;
    return writer.write( *m_root );
}

void JSONSave( JSONWriter& writer, std::string const& value ) {
    writer.SetValue( Json::Value( value ) );
}

void JSONSave( JSONWriter& writer, char const* value ) {
    writer.SetValue( Json::Value( value ) );
}

void JSONSave( JSONWriter& writer, unsigned long const& value ) {
    writer.SetValue( Json::Value( static_cast<Json::UInt64>( value ) ) );
}

void JSONSave( JSONWriter& writer, AbsoluteTime const& value ) {
    writer.SetValue( Json::Value( AbsoluteTimeToString( value ) ) );
}

namespace {

void SaveMember( JSONWriter& writer, std::string const& name, Json::Value const& value ) {
    writer.StartObject( name );
    writer.SetValue( value );
    writer.EndObject();
}

}  // namespace

void JSONSave( JSONWriter& writer, std::string const& name, unsigned const& value ) {
    SaveMember( writer, name, Json::Value( value ) );
}

void JSONSave( JSONWriter& writer, std::string const& name, double const& value ) {
    SaveMember( writer, name, Json::Value( value ) );
}
