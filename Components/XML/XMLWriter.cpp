// XMLWriter.cpp - the writer into which objects serialise themselves as XML.

#include "XML/XMLWriter.h"

#include <algorithm>

#include "Foundation/HTMLEscape.h"

XMLWriter::XMLWriter( unsigned maxSize )
    : m_recordedLength( 0 ), m_maxSize( maxSize ), m_out( nullptr ) {}

XMLWriter::XMLWriter( std::string& out, unsigned maxSize )
    : m_recordedLength( static_cast<std::uint32_t>( out.size() ) ),
      m_maxSize( maxSize ),
      m_out( &out ) {}

XMLWriter::~XMLWriter() = default;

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
    if ( HTMLEscapeString( name ) != name ) {
        throw InvalidXMLName( name );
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
        *m_out += HTMLEscapeString( attribute.second );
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
