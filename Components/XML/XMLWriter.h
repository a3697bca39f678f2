// XMLWriter.h - the writer into which objects serialise themselves as XML.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"

class AbsoluteTime;

// An element or attribute name that XML cannot carry as it is.
class InvalidXMLName : public DetailedException {
public:
    explicit InvalidXMLName( std::string const& name )
        : DetailedException( "InvalidXMLName:  " + name ) {}
};

// Text holding a control byte other than TAB, LF and CR, which no XML 1.0 document can carry,
// not even as a character reference.
class InvalidXMLText : public DetailedException {
public:
    InvalidXMLText()
        : DetailedException( "InvalidXMLText: text holds a control character XML cannot carry" ) {}
};

// The output would pass the writer's size limit.
class GeneratedXMLTooLarge : public BasicException {};

// The text a value is written as: what boost::lexical_cast gives ("1" and "0" for booleans), or
// the text itself. Declared before the writer's templates, which use them.
std::string XMLValueText( bool value );
std::string XMLValueText( char value );
std::string XMLValueText( signed char value );
std::string XMLValueText( unsigned char value );
std::string XMLValueText( short value );
std::string XMLValueText( unsigned short value );
std::string XMLValueText( int value );
std::string XMLValueText( unsigned value );
std::string XMLValueText( long value );
std::string XMLValueText( unsigned long value );
std::string XMLValueText( long long value );
std::string XMLValueText( unsigned long long value );
std::string XMLValueText( float value );
std::string XMLValueText( double value );
std::string XMLValueText( long double value );
std::string XMLValueText( char const* value );
std::string XMLValueText( std::string const& value );

// Appends XML to a string the caller owns: no declaration, no indentation, never the empty-element
// form, and a line feed after every end tag. It keeps the stack of open elements and a size
// limit, and raises an event through an optional callback before each write, which may suppress
// the write. A writer made without output writes nothing but still raises its events and keeps
// its element stack, so that a serialisation can be walked without producing text. Names are
// checked before anything of a tag is written, so a refused name never leaves half a tag behind.
// One thread at a time.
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
    // Closes the elements still open, innermost first, so that the output is whole.
    virtual ~XMLWriter();

    XMLWriter( XMLWriter const& ) = delete;
    XMLWriter& operator=( XMLWriter const& ) = delete;

    // Makes out the output and forgets the open elements; counters and growth step stay.
    void SetOutput( std::string& out );

    // Closes the innermost open element; DetailedException when none is open.
    virtual void EndElement();

    // Escaped character data; InvalidXMLText, with nothing written, for text XML cannot carry.
    virtual void ReadText( std::string const& text );

    XMLWriter& operator<<( std::string const& text );

    // Opens an element with its attributes in key order, values escaped. Names are checked
    // (InvalidXMLName) before anything is written or pushed.
    void StartElement( std::string const& name,
                       std::map<std::string, std::string> const& attributes );

    // One element holding the value's text.
    template <typename T>
    void WriteElement( std::string const& name,
                       T const& value,
                       std::map<std::string, std::string> const& attributes ) {
        StartElement( name, attributes );
        ReadText( XMLValueText( value ) );
        EndElement();
    }

    // The CDATA markers alone.
    void StartCDATA();
    void EndCDATA();

    // A whole CDATA section; every "]]>" inside is split across adjacent sections.
    void ReadCDATA( std::string const& text );

    // Text that is already XML, appended unchanged.
    void ReadXML( std::string const& xml );

    static std::string GetEscapedCData( std::string const& text );

    // An empty callback clears the slot; an event outside the six is ignored.
    void SetCallback( XMLEvent event, Callback const& callback );

    // True when the slot is empty, else the callback's answer.
    bool DoCallback( XMLEvent event, std::string const& text );

    // The output's length (0 without output); a rollback point for TruncateOutput.
    unsigned GetCurrentPosition() const;

    std::string::size_type Length() const;

    // Cuts the output back to position when it is longer; the element stack stays.
    void TruncateOutput( unsigned position );

    unsigned GetElementStackSize() const;

    // Forgets open elements down to depth, writing no end tags; a deeper depth changes nothing.
    void ReduceElementStack( unsigned depth );

    // The output from start: to the end for a length of 4294967295, else length bytes when they
    // end before the output does. Empty when start lies past the length recorded at the last
    // growth.
    std::string GetTextSection( unsigned start, unsigned length ) const;

    // Throws InvalidXMLName for an empty name and for one holding a blank, a control byte or
    // any of & < > " ' = / ! ?, so that no name can change the shape of a tag or the document.
    static void EnsureValidName( std::string const& name );

    // Throws GeneratedXMLTooLarge when the output plus additional bytes would pass the limit.
    void VerifyBufferSize( unsigned long additional );

    // Reserves the next growth step ahead once a step's worth has been written, checking the
    // limit one step in advance.
    void MaintainBuffer();

    // The names of the open elements, outermost first.
    std::vector<std::string> const& ElementStack() const { return m_elementStack; }

protected:
    // Counts bytes appended since the last growth.
    void CountAppended( std::string::size_type bytes );

    std::string* Output() const { return m_out; }

    void PushElement( std::string const& name ) { m_elementStack.push_back( name ); }

    void PopElement() { m_elementStack.pop_back(); }

private:
    Callback m_callbacks[6];
    std::vector<std::string> m_elementStack;
    std::uint32_t m_recordedLength;
    std::uint32_t m_bytesSinceGrowth = 0;
    std::uint32_t m_growthStep = 256;
    std::uint32_t m_growthCount = 0;
    std::uint32_t m_maxSize;
    std::string* m_out;
};

// The entry points through which objects write their fields, all through ReadText.
void XMLSave( XMLWriter& writer, std::string const& text );
void XMLSave( XMLWriter& writer, bool value );
void XMLSave( XMLWriter& writer, AbsoluteTime const& time );

template <typename T>
void XMLSave( XMLWriter& writer, T const& value ) {
    writer.ReadText( XMLValueText( value ) );
}

// One element with a text value; text XML cannot carry goes in Base64 with base64="1".
void XMLSave( XMLWriter& writer,
              std::string const& name,
              std::string const& text,
              std::map<std::string, std::string> const& attributes );

// One element holding a CDATA section.
void XMLSaveCDATA( XMLWriter& writer,
                   std::string const& name,
                   std::string const& text,
                   std::map<std::string, std::string> const& attributes );
