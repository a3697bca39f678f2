// StringSearchTable.cpp - the byte trie of string searches.

#include "Foundation/StringSearchTable.h"

#include <algorithm>

void StringSearchTable::AddString( std::string const& text ) {
    if ( text.empty() ) {
        return;
    }
    m_maxLength = std::max( m_maxLength, text.size() );
    if ( m_minLength == 0 || m_minLength > text.size() ) {
        m_minLength = text.size();
    }
    StringSearchTableNode* node = &m_root;
    for ( char c : text ) {
        node = &node->children[static_cast<unsigned char>( c )];
    }
    node->end = true;
}

void StringSearchTable::BuildTable( std::vector<std::string> const& strings ) {
    m_root = StringSearchTableNode();
    m_minLength = 0;
    m_maxLength = 0;
    for ( auto const& text : strings ) {
        AddString( text );
    }
}

bool StringSearchTable::Search( std::string const& text, SearchOption option ) const {
    if ( !HasItems() ) {
        return false;
    }
    bool leading = option == SearchLeading;
    std::size_t n = text.size();
    if ( n < m_minLength || ( !leading && n > m_maxLength ) ) {
        return false;
    }
    StringSearchTableNode const* node = &m_root;
    for ( char c : text ) {
        auto child = node->children.find( static_cast<unsigned char>( c ) );
        if ( child == node->children.end() ) {
            return leading && node->end;
        }
        node = &child->second;
    }
    return true;
}

std::string StringSearchTable::PrintTable() {
    std::string text;
    m_root.Print( text, 0 );
    return text;
}

void StringSearchTable::StringSearchTableNode::Print( std::string& text, unsigned int depth ) const {
    if ( end ) {
        text.append( depth, '\t' );
        text += "[String End]\n";
    }
    for ( auto const& [byte, child] : children ) {
        text.append( depth, '\t' );
        text.push_back( static_cast<char>( byte ) );
        child.Print( text, depth + 1 );
    }
}
