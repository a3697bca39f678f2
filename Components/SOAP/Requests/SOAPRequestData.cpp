// SOAPRequestData.cpp - building the request tree from the parser's events.

#include "SOAP/Requests/SOAPRequestData.h"

#include <limits>

SOAPRequestData::SOAPRequestData( std::string const& body, std::size_t maxElements )
    : m_body( body ),
      m_document( nullptr, std::string(), std::string() ),
      m_maxElements( maxElements ),
      m_storedLimit( body.size() > ( std::numeric_limits<std::size_t>::max() -
                                     kStoredBytesAllowance ) /
                                       kStoredBytesPerBodyByte
                         ? std::numeric_limits<std::size_t>::max()
                         : body.size() * kStoredBytesPerBodyByte + kStoredBytesAllowance ) {}

void SOAPRequestData::Store( std::size_t bytes ) {
    m_stored += bytes;
    if ( m_stored > m_storedLimit ) {
        throw XMLRequestLimitExceeded(
            "The request's names, texts and attributes take more than " +
            std::to_string( kStoredBytesPerBodyByte ) + " times its size." );
    }
}

void SOAPRequestData::Start( std::string const& name ) {
    if ( m_depth >= kMaxElementDepth ) {
        throw XMLRequestLimitExceeded( "The request's elements nest more than " +
                                       std::to_string( kMaxElementDepth ) + " deep." );
    }
    if ( m_elements >= m_maxElements ) {
        throw XMLRequestLimitExceeded( "The request holds more than " +
                                       std::to_string( m_maxElements ) + " elements." );
    }
    // The qualified name is held as local name and namespace.
    Store( name.size() );
    ++m_depth;
    ++m_elements;
    if ( m_current != nullptr ) {
        m_current = m_current->AddChild( name );
    } else {
        m_document = KorvelSOAPTagData( nullptr, name, std::string() );
        m_current = &m_document;
    }
}

void SOAPRequestData::End( std::string const& name ) {
    std::string_view const tag = LocalNameOf( name );
    if ( m_current == nullptr || m_current->GetName() != tag ) {
        throw MismatchedTagError();
    }
    m_current->TrimText();
    if ( tag == "Request" ) {
        m_request = m_current;
        m_requestElementUsed = true;
    } else if ( tag == "korvel_soap_request" ) {
        m_request = m_current;
    }
    m_current = m_current->GetParent();
    --m_depth;
}

void SOAPRequestData::Characters( std::string const& text ) {
    if ( m_current != nullptr ) {
        Store( text.size() );
        m_current->AppendText( text );
    }
}

void SOAPRequestData::Attribute( std::string const& name, std::string const& value ) {
    SetAttribute( std::string( LocalNameOf( name ) ), value );
}

void SOAPRequestData::SetAttribute( std::string const& name, std::string const& value ) {
    if ( m_current != nullptr ) {
        Store( name.size() + value.size() );
        m_current->SetAttribute( name, value );
    }
}

KorvelSOAPTagData const* SOAPRequestData::GetRequestTag() const {
    if ( m_request == nullptr ) {
        return &m_document;
    }
    if ( m_request->HasTag( "korvel_soap_request" ) ) {
        return &m_request->GetElementTag( "korvel_soap_request" );
    }
    return m_request;
}

std::pair<int, int> ParseXML( SOAPRequestData& data ) {
    int error = 0;
    std::optional<std::string> const failure = ParseElements( data.m_body, data, true, &error );
    data.m_status = failure ? 0 : 1;
    data.m_error = error;
    data.m_errorString = failure ? *failure : std::string();
    data.m_parsed = true;
    return { data.m_status, data.m_error };
}
