// StringSearchTable.h - a byte trie answering whole and leading string searches.

#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// A byte trie over a set of non-empty strings, with the shortest and longest lengths kept so that
// most inputs are decided before the walk. Searching allocates nothing.
class StringSearchTable {
public:
    enum SearchOption { SearchWhole = 0, SearchLeading = 1 };

    struct StringSearchTableNode {
        std::map<unsigned char, StringSearchTableNode> children;
        bool end = false;

        void Print( std::string& text, unsigned int depth ) const;
    };

    StringSearchTable() = default;

    void AddString( std::string const& text );
    // Replaces the whole table by the strings.
    void BuildTable( std::vector<std::string> const& strings );

    // Whole: text is a stored string or the start of one, with a length between the stored
    // bounds. Leading: as whole without the upper bound, or the walk stops on a node that ends a
    // stored string.
    bool Search( std::string const& text, SearchOption option ) const;

    bool HasItems() const { return !m_root.children.empty(); }

    std::size_t GetMinStringLength() const { return m_minLength; }

    std::size_t GetMaxStringLength() const { return m_maxLength; }

    std::string PrintTable();

private:
    std::size_t m_minLength = 0;
    std::size_t m_maxLength = 0;
    StringSearchTableNode m_root;
};
