// Serialization.h - the serialisers' hold on their writers and the forwarders that let one
// serialising template write both JSON and XML.

#pragma once

#include <string>

class JSONWriter;
class XMLWriter;

// The JSON serialiser's hold on the writer it fills; the writer must outlive it.
class JSONSerializer {
public:
    explicit JSONSerializer( JSONWriter& writer ) : m_writer( &writer ) {}

    JSONWriter& Writer() const { return *m_writer; }

private:
    JSONWriter* m_writer;
};

// The XML serialiser's hold on the writer it fills; the writer must outlive it.
class XMLSerializer {
public:
    explicit XMLSerializer( XMLWriter& writer ) : m_writer( &writer ) {}

    XMLWriter& Writer() const { return *m_writer; }

private:
    XMLWriter* m_writer;
};

// In JSON an object is a member that becomes an object when written into and a container a
// member holding an array; in XML both are plain elements without attributes.
void SerializeStartObject( JSONSerializer& serializer, std::string const& name );
void SerializeEndObject( JSONSerializer& serializer );
void SerializeStartContainer( JSONSerializer& serializer, std::string const& name );
void SerializeEndContainer( JSONSerializer& serializer );

void SerializeStartObject( XMLSerializer& serializer, std::string const& name );
void SerializeEndObject( XMLSerializer& serializer );
void SerializeStartContainer( XMLSerializer& serializer, std::string const& name );
void SerializeEndContainer( XMLSerializer& serializer );
