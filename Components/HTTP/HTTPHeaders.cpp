// HTTPHeaders.cpp - header fields, their lookup, loading and rendering.

#include "HTTP/HTTPHeaders.h"

#include <algorithm>
#include <iterator>

#include "Foundation/StringHelpers.h"

namespace {

char const* const kHeaderNames[] = { "cache-control",
                                     "content-type",
                                     "content-length",
                                     "etag",
                                     "transfer-encoding",
                                     "accept-encoding",
                                     "www-authenticate",
                                     "authorization",
                                     "access-control-allow-origin",
                                     "access-control-allow-methods",
                                     "access-control-request-method",
                                     "access-control-allow-headers",
                                     "origin",
                                     "host",
                                     "connection",
                                     "keep-alive",
                                     "vary",
                                     "last-modified",
                                     "content-encoding",
                                     "x-frame-options",
                                     "pragma" };

bool IsSpace( char c ) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Without the white space of the POSIX locale at either end.
std::string_view Trim( std::string_view text ) {
    while ( !text.empty() && IsSpace( text.front() ) ) {
        text.remove_prefix( 1 );
    }
    while ( !text.empty() && IsSpace( text.back() ) ) {
        text.remove_suffix( 1 );
    }
    return text;
}

bool HoldsLineBreakOrNul( std::string_view text ) {
    for ( char c : text ) {
        if ( c == '\r' || c == '\n' || c == '\0' ) {
            return true;
        }
    }
    return false;
}

}  // namespace

HeaderField::HeaderField( std::string_view name_, std::string_view value_ )
    : name( Trim( name_ ) ), value( Trim( value_ ) ) {
    // A field with a line break inside would inject further fields or a body into the message.
    if ( HoldsLineBreakOrNul( name ) || HoldsLineBreakOrNul( value ) ) {
        throw InvalidHTTPHeaderField( name );
    }
}

std::string GetHeaderString( HTTPHeaders::HeaderName name ) {
    if ( static_cast<std::uint32_t>( name ) >= std::size( kHeaderNames ) ) {
        return std::string();
    }
    return kHeaderNames[name];
}

std::string GetHeaderString( HTTPHeaders const& headers ) {
    std::string text;
    for ( auto const& field : headers.Fields() ) {
        text += field.name;
        text += ": ";
        text += field.value;
        text += "\r\n";
    }
    return text;
}

bool HTTPHeaders::HasHeader( std::string const& name ) const {
    return std::any_of( m_fields.begin(), m_fields.end(), [&]( HeaderField const& field ) {
        return EqualIgnoringCase( field.name, name );
    } );
}

bool HTTPHeaders::HasHeader( HeaderName name ) const {
    return HasHeader( GetHeaderString( name ) );
}

std::string const& HTTPHeaders::GetHeaderValue( std::string const& name ) const {
    for ( auto const& field : m_fields ) {
        if ( EqualIgnoringCase( field.name, name ) ) {
            return field.value;
        }
    }
    return EmptyString();
}

std::string const& HTTPHeaders::GetHeaderValue( HeaderName name ) const {
    return GetHeaderValue( GetHeaderString( name ) );
}

std::size_t HTTPHeaders::CountHeader( std::string const& name ) const {
    return static_cast<std::size_t>( std::count_if(
        m_fields.begin(), m_fields.end(),
        [&]( HeaderField const& field ) { return EqualIgnoringCase( field.name, name ); } ) );
}

void HTTPHeaders::RemoveHeader( std::string const& name ) {
    m_fields.erase( std::remove_if( m_fields.begin(), m_fields.end(),
                                    [&]( HeaderField const& field ) {
                                        return EqualIgnoringCase( field.name, name );
                                    } ),
                    m_fields.end() );
}

void HTTPHeaders::RemoveHeader( HeaderName name ) {
    RemoveHeader( GetHeaderString( name ) );
}

void HTTPHeaders::AddHeader( std::string const& name, std::string const& value ) {
    m_fields.emplace_back( name, value );
}

void HTTPHeaders::AddHeader( HeaderName name, std::string const& value ) {
    AddHeader( GetHeaderString( name ), value );
}

void HTTPHeaders::SetHeader( std::string const& name, std::string const& value ) {
    HeaderField field( name, value );
    RemoveHeader( name );
    m_fields.push_back( std::move( field ) );
}

void HTTPHeaders::SetHeader( HeaderName name, std::string const& value ) {
    SetHeader( GetHeaderString( name ), value );
}

void HTTPHeaders::AddHeaderRaw( std::string const& line ) {
    std::size_t const colon = line.find( ':' );
    if ( colon == std::string::npos ) {
        return;
    }
    AddHeader( line.substr( 0, colon ), line.substr( colon + 1 ) );
}

void HTTPHeaders::AddHeaders( HTTPHeaders const& other ) {
    if ( &other == this ) {
        std::vector<HeaderField> const copy = m_fields;
        m_fields.insert( m_fields.end(), copy.begin(), copy.end() );
        return;
    }
    m_fields.insert( m_fields.end(), other.m_fields.begin(), other.m_fields.end() );
}

bool HTTPHeaders::Load( std::string const& text ) {
    std::string breaks = "\r\n";
    std::size_t end = text.find( "\r\n\r\n" );
    if ( end == std::string::npos ) {
        end = text.find( "\n\n" );
        if ( end == std::string::npos ) {
            return false;
        }
        breaks = "\n";
    }
    // Fields are built first, so a refused one leaves the list as it was.
    std::vector<HeaderField> loaded;
    for ( auto const& line : MySplit( text.substr( 0, end ), breaks ) ) {
        std::size_t const colon = line.find( ':' );
        if ( colon != std::string::npos ) {
            loaded.emplace_back( line.substr( 0, colon ), line.substr( colon + 1 ) );
        }
    }
    m_fields.insert( m_fields.end(), loaded.begin(), loaded.end() );
    return true;
}

bool HTTPHeaders::Load( Range<std::uint8_t const*> bytes ) {
    return Load( std::string( bytes.begin(), bytes.end() ) );
}

void HTTPHeaders::LoadLines( std::string_view block ) {
    while ( !block.empty() ) {
        std::size_t const end = block.find( "\r\n" );
        std::string_view const line = block.substr( 0, end );
        block.remove_prefix( end == std::string_view::npos ? block.size() : end + 2 );
        std::size_t const colon = line.find( ':' );
        if ( colon != std::string_view::npos ) {
            m_fields.emplace_back( line.substr( 0, colon ), line.substr( colon + 1 ) );
        }
    }
}
