// StringNormalizer.cpp - regular-expression replacement chains and the standard normalisations.

#include "Foundation/StringNormalizer.h"

#include <boost/regex.hpp>

StringTransformation::StringTransformation( std::string const& expression,
                                            std::string const& format )
    : m_expression( std::make_shared<boost::regex const>( expression ) ), m_format( format ) {}

std::string StringTransformation::operator()( std::string const& text ) const {
    return boost::regex_replace( text, *m_expression, m_format );
}

void StringNormalizer::AddTransformation( StringTransformation const& transformation ) {
    m_transformations.push_back( transformation );
}

void StringNormalizer::AddTransformation( char const* expression, char const* format ) {
    m_transformations.emplace_back( expression, format );
}

std::string StringNormalizer::operator()( std::string const& text ) const {
    std::string result = text;
    for ( StringTransformation const& transformation : m_transformations ) {
        result = transformation( result );
    }
    return result;
}

Owned<Text<UTF8>> StringNormalizer::operator()( Text<UTF8> text ) const {
    std::string const result =
        ( *this )( std::string( reinterpret_cast<char const*>( text.begin() ), text.size() ) );
    auto const* bytes = reinterpret_cast<unsigned char const*>( result.data() );
    return CopyText( Text<UTF8>( Range<unsigned char const*>( bytes, bytes + result.size() ) ) );
}

void AddStandardNormalizations( StringNormalizer& normalizer ) {
    // Innermost parenthesised details first, so that later steps never see their contents.
    normalizer.AddTransformation( R"re(\([^\(\)]*\))re", "(...)" );
    normalizer.AddTransformation( R"re(".*?")re", R"re("...")re" );
    normalizer.AddTransformation( R"re('.*?')re", "'...'" );
    normalizer.AddTransformation( R"re([[:digit:]]+)re", "#" );
    // A single capital (a drive letter) survives for the path step.
    normalizer.AddTransformation( R"re([[:upper:]]{2,})re", "..." );
    // Windows path; the format's doubled backslash writes one.
    normalizer.AddTransformation( R"re([[:alpha:]]:(\\[^[:cntrl:]<>:"/\|?* ]+)+)re",
                                  R"re(?:\\...)re" );
    normalizer.AddTransformation( R"re((/[^[:cntrl:]<>"'`/\|?* ]+)+)re", "/..." );
}

StringNormalizer StandardStringNormalizer() {
    StringNormalizer normalizer;
    AddStandardNormalizations( normalizer );
    return normalizer;
}
