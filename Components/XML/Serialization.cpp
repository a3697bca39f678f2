// Serialization.cpp - the forwarders from the serialisers to their writers.

#include "XML/Serialization.h"

#include <map>

#include "XML/JSONWriter.h"
#include "XML/XMLWriter.h"

void SerializeStartObject( JSONSerializer& serializer, std::string const& name ) {
    serializer.Writer().StartObject( name );
}

void SerializeEndObject( JSONSerializer& serializer ) {
    serializer.Writer().EndObject();
}

void SerializeStartContainer( JSONSerializer& serializer, std::string const& name ) {
    serializer.Writer().StartContainer( name );
}

void SerializeEndContainer( JSONSerializer& serializer ) {
    serializer.Writer().EndContainer();
}

void SerializeStartObject( XMLSerializer& serializer, std::string const& name ) {
    serializer.Writer().StartElement( name, std::map<std::string, std::string>() );
}

void SerializeEndObject( XMLSerializer& serializer ) {
    serializer.Writer().EndElement();
}

void SerializeStartContainer( XMLSerializer& serializer, std::string const& name ) {
    serializer.Writer().StartElement( name, std::map<std::string, std::string>() );
}

void SerializeEndContainer( XMLSerializer& serializer ) {
    serializer.Writer().EndElement();
}
