// JSONWriter.cpp - the step-by-step builder of one JSON document.

#include "XML/JSONWriter.h"

#include <json/value.h>
#include <json/writer.h>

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

void JSONWriter::SetValue( Json::Value const& value ) {
    GetCurrentObject() = value;
}

std::string JSONWriter::GetString( bool styled ) const {
    if ( styled ) {
        Json::StyledWriter writer;
        return writer.write( *m_root );
    }
    Json::FastWriter writer;
    return writer.write( *m_root );
}
