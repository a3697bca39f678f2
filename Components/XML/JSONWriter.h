// JSONWriter.h - the step-by-step builder of one JSON document.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"

class AbsoluteTime;

namespace Json {
class Value;
}  // namespace Json

// The writer has no open value to act on, or was asked to open a member inside a string,
// number or boolean.
class InvalidJSONStructure : public BasicException {};

// Builds one document of the JSON library by opening named members and arrays, setting values
// and closing what was opened, in the same vocabulary as the XML writer. It keeps a stack of
// open values inside the document; the last one is current. Members come out in ascending
// byte order of their names. Used from one thread at a time; not copied.
class JSONWriter {
public:
    // The root is an empty object and the only open value.
    JSONWriter();
    ~JSONWriter();

    JSONWriter( JSONWriter const& ) = delete;
    JSONWriter& operator=( JSONWriter const& ) = delete;

    // Opens the member name of the current value as null and makes it current: a null current
    // value first becomes an object, and in an array the member goes into a new object appended
    // to it. A member of that name already there is replaced with all its content.
    void StartObject( std::string const& name );

    // As StartObject, but the member starts as an empty array.
    void StartContainer( std::string const& name );

    // Closes the current value; with nothing open it does nothing.
    void EndObject();

    void EndContainer();

    // Replaces the current value with a copy of value.
    void SetValue( Json::Value const& value );

    // The value that SetValue and the starts act on; InvalidJSONStructure when nothing is open.
    Json::Value& GetCurrentObject();

    // The whole document, for instance to append it to another writer's array.
    Json::Value& GetRoot();

    // Whether the document holds anything: null, {} and [] are empty, any scalar is not.
    bool HasContent() const;

    // The whole document as JSON text ending in a newline: indented when styled, else on one
    // line. The writer can still be written to afterwards.
    std::string GetString( bool styled ) const;

private:
    void OpenMember( std::string const& name, Json::Value const& initial );

    std::unique_ptr<Json::Value> m_root;
    // Open values inside m_root; the library keeps members and elements in node-based
    // containers, so these stay valid while the tree grows.
    std::vector<Json::Value*> m_stack;
};

// Scalars written as the current value.
void JSONSave( JSONWriter& writer, std::string const& value );
void JSONSave( JSONWriter& writer, char const* value );
// An unsigned 64-bit integer.
void JSONSave( JSONWriter& writer, unsigned long const& value );
// The UTC date and time to whole seconds, as "2001-01-01T00:00:00".
void JSONSave( JSONWriter& writer, AbsoluteTime const& value );

// Scalars written as the member name of the current value, which is opened and closed again.
void JSONSave( JSONWriter& writer, std::string const& name, unsigned const& value );
void JSONSave( JSONWriter& writer, std::string const& name, double const& value );
