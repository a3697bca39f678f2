// XMLWriter.h - the writer into which objects serialise themselves as XML.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"

// An element or attribute name holding a character that escaping would change.
class InvalidXMLName : public DetailedException {
public:
    explicit InvalidXMLName( std::string const& name )
        : DetailedException( "InvalidXMLName:  " + name ) {}
};

// The output would pass the writer's size limit.
class GeneratedXMLTooLarge : public BasicException {};

// Appends XML to a string the caller owns: no declaration, no indentation, never the empty-element
// form, and a line feed after every end tag. It keeps the stack of open elements and a size
// limit, and raises an event through an optional callback before each write, which may suppress
// the write. A writer made without output writes nothing but still raises its events and keeps
// its element stack, so that a serialisation can be walked without producing text.
class XMLWriter {
public:
    // The callback slots; the text handed over is given beside each.
    enum XMLEvent {
        EventStartElement = 0,  // the element name
        EventEndElement = 1,    // empty
        EventStartCDATA = 2,    // empty
        EventEndCDATA = 3,      // empty
        EventReadText = 4,      // the unescaped text
        EventReadCDATA = 5,     // the unescaped text
    };

    using Callback = std::function<bool( XMLWriter&, std::string const& )>;

    static constexpr unsigned NO_SIZE_LIMIT = 4294967295u;

    // A writer without output.
    explicit XMLWriter( unsigned maxSize );
    // Appends to out; what out already holds stays in front. out must outlive the writer.
    XMLWriter( std::string& out, unsigned maxSize );
    virtual ~XMLWriter();

    XMLWriter( XMLWriter const& ) = delete;
    XMLWriter& operator=( XMLWriter const& ) = delete;

    // Closes the innermost open element; DetailedException when none is open.
    virtual void EndElement();

    // Opens an element with its attributes in key order, values escaped. Names are checked
    // (InvalidXMLName) before anything is written or pushed.
    void StartElement( std::string const& name,
                       std::map<std::string, std::string> const& attributes );

    // An empty callback clears the slot; an event outside the six is ignored.
    void SetCallback( XMLEvent event, Callback const& callback );

    // True when the slot is empty, else the callback's answer.
    bool DoCallback( XMLEvent event, std::string const& text );

    unsigned GetElementStackSize() const;

    // Throws InvalidXMLName unless escaping leaves the name unchanged.
    static void EnsureValidName( std::string const& name );

    // Throws GeneratedXMLTooLarge when the output plus additional bytes would pass the limit.
    void VerifyBufferSize( unsigned long additional );

    // Reserves the next growth step ahead once a step's worth has been written, checking the
    // limit one step in advance.
    void MaintainBuffer();

private:
    // Counts bytes appended since the last growth.
    void CountAppended( std::string::size_type bytes );

    Callback m_callbacks[6];
    std::vector<std::string> m_elementStack;
    std::uint32_t m_recordedLength;
    std::uint32_t m_bytesSinceGrowth = 0;
    std::uint32_t m_growthStep = 256;
    std::uint32_t m_growthCount = 0;
    std::uint32_t m_maxSize;
    std::string* m_out;
};
