// XPathProcessor.cpp - a subset of XPath location paths over an element tree.

#include "XML/XPathProcessor.h"

#include "Foundation/StringHelpers.h"
#include "XML/XMLElement.h"

namespace {

bool IsValueStep( std::string const& step ) {
    return ( !step.empty() && step[0] == '@' ) || step == "text()";
}

}  // namespace

XPathProcessor::XPathProcessor( std::string const& path ) {
    if ( path.empty() || path.find( "//" ) != std::string::npos || path.back() == '/' ) {
        throw XPathException( "Specified path is not valid." );
    }
    m_steps = MySplit( path, "/" );
    if ( m_steps.empty() ) {
        throw XPathException( "Specified path is not valid." );
    }
    m_last = m_steps.back();
    m_steps.pop_back();
    if ( m_last.empty() ) {
        throw XPathException( "Specified path is not valid." );
    }
    for ( auto const& step : m_steps ) {
        if ( step.empty() || IsValueStep( step ) ) {
            throw XPathException( "Specified path is not valid." );
        }
    }
}

XMLElement const& XPathProcessor::TraversePath( XMLElement const& start ) const {
    XMLElement const* current = &start;
    for ( auto const& step : m_steps ) {
        if ( step != "." ) {
            current = &current->GetChild( step );
        }
    }
    return *current;
}

XMLElement const& XPathProcessor::GetElement( XMLElement const& start, std::string const& path ) {
    XPathProcessor const processor( path );
    if ( IsValueStep( processor.m_last ) ) {
        throw XPathException(
            "Trying to return an element but path specifies an attribute or text node." );
    }
    XMLElement const& parent = processor.TraversePath( start );
    if ( processor.m_last == "." ) {
        return parent;
    }
    return parent.GetChild( processor.m_last );
}

std::string const& XPathProcessor::GetValue( XMLElement const& start, std::string const& path ) {
    XPathProcessor const processor( path );
    if ( processor.m_last[0] == '@' ) {
        return processor.TraversePath( start ).GetAttribute( processor.m_last.substr( 1 ) );
    }
    if ( processor.m_last == "text()" ) {
        return processor.TraversePath( start ).m_text;
    }
    throw XPathException(
        "Trying to return an attribute or text node but path specifies an element." );
}
