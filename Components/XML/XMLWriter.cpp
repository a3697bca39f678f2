// XMLWriter.cpp - the writer into which objects serialise themselves as XML.

#include "XML/XMLWriter.h"

#include <algorithm>
#include <cstdint>

#include <boost/lexical_cast.hpp>

#include "Foundation/Base64.h"
#include "Foundation/StringUtilities.h"
#include "Foundation/TimeText.h"

namespace {

// Appends text escaped as HTMLEscapeString would, without the intermediate copy.
void AppendEscaped( std::string const& text, std::string& out ) {
    char const* run = text.data();
    char const* const end = run + text.size();
    for ( char const* p = run; p != end; ++p ) {
        char const* entity;
        switch ( *p ) {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&#039;";
            break;
        default:
            continue;
        }
        out.append( run, p );
        out += entity;
        run = p + 1;
    }
    out.append( run, end );
}

template <typename T>
std::string LexicalText( T const& value ) {
    try {
        return boost::lexical_cast<std::string>( value );
    } catch ( boost::bad_lexical_cast const& ) {
        return std::string();
    }
}

}  // namespace

XMLWriter::XMLWriter( unsigned maxSize )
    : m_recordedLength( 0 ), m_maxSize( maxSize ), m_out( nullptr ) {}

XMLWriter::XMLWriter( std::string& out, unsigned maxSize )
    : m_recordedLength( static_cast<std::uint32_t>( out.size() ) ),
      m_maxSize( maxSize ),
      m_out( &out ) {}

XMLWriter::~XMLWriter() {
    if ( m_out == nullptr ) {
        return;
    }
    try {
        while ( !m_elementStack.empty() ) {
            *m_out += "</";
            *m_out += m_elementStack.back();
            *m_out += ">\n";
            m_elementStack.pop_back();
        }
    } catch ( ... ) {
        // Only allocation can fail here; a destructor must not throw.
    }
}

void XMLWriter::SetOutput( std::string& out ) {
    m_out = &out;
    m_recordedLength = static_cast<std::uint32_t>( out.size() );
    m_elementStack.clear();
}

void XMLWriter::SetCallback( XMLEvent event, Callback const& callback ) {
    if ( static_cast<unsigned>( event ) > EventReadCDATA ) {
        return;
    }
    m_callbacks[event] = callback;
}

bool XMLWriter::DoCallback( XMLEvent event, std::string const& text ) {
    if ( static_cast<unsigned>( event ) > EventReadCDATA || !m_callbacks[event] ) {
        return true;
    }
    return m_callbacks[event]( *this, text );
}

unsigned XMLWriter::GetElementStackSize() const {
    return static_cast<unsigned>( m_elementStack.size() );
}

void XMLWriter::EnsureValidName( std::string const& name ) {
    if ( name.empty() ) {
        throw InvalidXMLName( name );
    }
    for ( char const c : name ) {
        unsigned char const u = static_cast<unsigned char>( c );
        // Blanks and control bytes would end the name, = and / would go on with an attribute
        // or end the tag, ! and ? would open a comment, CDATA section or processing instruction.
        if ( u <= ' ' || u == 127 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' ||
             c == '=' || c == '/' || c == '!' || c == '?' ) {
            throw InvalidXMLName( name );
        }
    }
}

void XMLWriter::StartElement( std::string const& name,
                              std::map<std::string, std::string> const& attributes ) {
    if ( !DoCallback( EventStartElement, name ) ) {
        return;
    }
    EnsureValidName( name );
    if ( m_out != nullptr ) {
        // All names are checked before anything changes, so a rejected attribute leaves neither
        // half a start tag in the output nor an element open.
        for ( auto const& attribute : attributes ) {
            EnsureValidName( attribute.first );
        }
    }
    m_elementStack.push_back( name );
    if ( m_out == nullptr ) {
        return;
    }

    std::string::size_type const before = m_out->size();
    *m_out += '<';
    *m_out += name;
    for ( auto const& attribute : attributes ) {
        *m_out += ' ';
        *m_out += attribute.first;
        *m_out += "=\"";
        AppendEscaped( attribute.second, *m_out );
        *m_out += '"';
    }
    *m_out += '>';
    CountAppended( m_out->size() - before );
    MaintainBuffer();
}

void XMLWriter::EndElement() {
    if ( !DoCallback( EventEndElement, std::string() ) ) {
        return;
    }
    if ( m_elementStack.empty() ) {
        throw DetailedException( "Invalid extra XML closing tag" );
    }
    if ( m_out == nullptr ) {
        m_elementStack.pop_back();
        return;
    }

    std::string::size_type const before = m_out->size();
    *m_out += "</";
    *m_out += m_elementStack.back();
    *m_out += ">\n";
    CountAppended( m_out->size() - before );
    m_elementStack.pop_back();
    MaintainBuffer();
}

void XMLWriter::VerifyBufferSize( unsigned long additional ) {
    if ( m_out != nullptr && m_maxSize != NO_SIZE_LIMIT &&
         m_out->size() + additional > m_maxSize ) {
        throw GeneratedXMLTooLarge();
    }
}

void XMLWriter::CountAppended( std::string::size_type bytes ) {
    // Saturates rather than wraps, so that a huge write still triggers the next growth.
    std::uint64_t const sum = static_cast<std::uint64_t>( m_bytesSinceGrowth ) + bytes;
    m_bytesSinceGrowth = static_cast<std::uint32_t>( std::min<std::uint64_t>( sum, 0xFFFFFFFFu ) );
}

void XMLWriter::MaintainBuffer() {
    if ( m_out == nullptr || m_bytesSinceGrowth < m_growthStep ) {
        return;
    }
    VerifyBufferSize( m_growthStep );
    m_recordedLength = static_cast<std::uint32_t>( m_out->size() );
    m_out->reserve( m_out->size() + m_growthStep );
    m_bytesSinceGrowth = 0;
    ++m_growthCount;
    if ( m_growthCount % 10 == 0 ) {
        std::uint64_t const grown = static_cast<std::uint64_t>( m_growthStep ) * 3 / 2;
        m_growthStep = static_cast<std::uint32_t>( std::min<std::uint64_t>( grown, 0xFFFFFFFFu ) );
    }
}

void XMLWriter::ReadText( std::string const& text ) {
    if ( !DoCallback( EventReadText, text ) || m_out == nullptr ) {
        return;
    }
    if ( !IsValidXMLString( text ) ) {
        throw InvalidXMLText();
    }
    VerifyBufferSize( text.size() );
    std::string::size_type const before = m_out->size();
    AppendEscaped( text, *m_out );
    CountAppended( m_out->size() - before );
    MaintainBuffer();
}

XMLWriter& XMLWriter::operator<<( std::string const& text ) {
    ReadText( text );
    return *this;
}

void XMLWriter::StartCDATA() {
    if ( !DoCallback( EventStartCDATA, std::string() ) || m_out == nullptr ) {
        return;
    }
    *m_out += "<![CDATA[";
    CountAppended( 9 );
    MaintainBuffer();
}

void XMLWriter::EndCDATA() {
    if ( !DoCallback( EventEndCDATA, std::string() ) || m_out == nullptr ) {
        return;
    }
    *m_out += "]]>";
    CountAppended( 3 );
    MaintainBuffer();
}

void XMLWriter::ReadCDATA( std::string const& text ) {
    if ( !DoCallback( EventReadCDATA, text ) || m_out == nullptr ) {
        return;
    }
    StartCDATA();
    std::string::size_type const before = m_out->size();
    if ( text.find( "]]>" ) == std::string::npos ) {
        *m_out += text;
    } else {
        *m_out += GetEscapedCData( text );
    }
    CountAppended( m_out->size() - before );
    MaintainBuffer();
    EndCDATA();
}

std::string XMLWriter::GetEscapedCData( std::string const& text ) {
    std::string escaped = text;
    ReplaceEntity( escaped, "]]>", "]]><![CDATA[]]]]><![CDATA[>" );
    return escaped;
}

void XMLWriter::ReadXML( std::string const& xml ) {
    if ( m_out == nullptr ) {
        return;
    }
    VerifyBufferSize( xml.size() );
    *m_out += xml;
    CountAppended( xml.size() );
    MaintainBuffer();
}

unsigned XMLWriter::GetCurrentPosition() const {
    if ( m_out == nullptr ) {
        return m_recordedLength;
    }
    return static_cast<std::uint32_t>( m_out->size() );
}

std::string::size_type XMLWriter::Length() const {
    return m_out == nullptr ? 0 : m_out->size();
}

void XMLWriter::TruncateOutput( unsigned position ) {
    if ( m_out != nullptr && position < m_out->size() ) {
        m_out->resize( position );
    }
    MaintainBuffer();
}

void XMLWriter::ReduceElementStack( unsigned depth ) {
    if ( depth < m_elementStack.size() ) {
        m_elementStack.resize( depth );
    }
}

std::string XMLWriter::GetTextSection( unsigned start, unsigned length ) const {
    // The recorded length may lie past the output after a truncation, hence the second bound.
    if ( m_out == nullptr || start > m_recordedLength || start > m_out->size() ) {
        return std::string();
    }
    if ( length == NO_SIZE_LIMIT ) {
        return m_out->substr( start );
    }
    std::uint32_t const end = static_cast<std::uint32_t>( start + length );
    if ( end < start || end >= m_out->size() ) {
        return std::string();
    }
    return m_out->substr( start, length );
}

std::string XMLValueText( bool value ) {
    return value ? "1" : "0";
}

std::string XMLValueText( char value ) {
    return LexicalText( value );
}

std::string XMLValueText( signed char value ) {
    return LexicalText( value );
}

std::string XMLValueText( unsigned char value ) {
    return LexicalText( value );
}

std::string XMLValueText( short value ) {
    return LexicalText( value );
}

std::string XMLValueText( unsigned short value ) {
    return LexicalText( value );
}

std::string XMLValueText( int value ) {
    return LexicalText( value );
}

std::string XMLValueText( unsigned value ) {
    return LexicalText( value );
}

std::string XMLValueText( long value ) {
    return LexicalText( value );
}

std::string XMLValueText( unsigned long value ) {
    return LexicalText( value );
}

std::string XMLValueText( long long value ) {
    return LexicalText( value );
}

std::string XMLValueText( unsigned long long value ) {
    return LexicalText( value );
}

std::string XMLValueText( float value ) {
    return LexicalText( value );
}

std::string XMLValueText( double value ) {
    return LexicalText( value );
}

std::string XMLValueText( long double value ) {
    return LexicalText( value );
}

std::string XMLValueText( char const* value ) {
    return value == nullptr ? std::string() : std::string( value );
}

std::string XMLValueText( std::string const& value ) {
    return value;
}

void XMLSave( XMLWriter& writer, std::string const& text ) {
    writer.ReadText( text );
}

void XMLSave( XMLWriter& writer, bool value ) {
    writer.ReadText( value ? "1" : "0" );
}

void XMLSave( XMLWriter& writer, AbsoluteTime const& time ) {
    writer.ReadText( AbsoluteTimeToString( time ) );
}

void XMLSave( XMLWriter& writer,
              std::string const& name,
              std::string const& text,
              std::map<std::string, std::string> const& attributes ) {
    if ( IsValidXMLString( text ) ) {
        writer.StartElement( name, attributes );
        writer.ReadText( text );
        writer.EndElement();
        return;
    }
    std::map<std::string, std::string> marked = attributes;
    marked["base64"] = "1";
    writer.StartElement( name, marked );
    auto const* bytes = reinterpret_cast<unsigned char const*>( text.data() );
    writer.ReadText( Base64Encode( Range<unsigned char const*>( bytes, bytes + text.size() ) ) );
    writer.EndElement();
}

void XMLSaveCDATA( XMLWriter& writer,
                   std::string const& name,
                   std::string const& text,
                   std::map<std::string, std::string> const& attributes ) {
    writer.StartElement( name, attributes );
    writer.ReadCDATA( text );
    writer.EndElement();
}
