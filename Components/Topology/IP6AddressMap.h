// IP6AddressMap.h - a map from every IPv6 address to a number, painted from CIDR ranges.

#pragma once

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "Foundation/Assertions.h"
#include "Foundation/IP6Address.h"
#include "Foundation/IP6AddressRange.h"

// Sorted boundaries with the value that holds from each up to the next. Built once and then only
// read, so any number of threads may look up at once. Where ranges overlap the longest prefix
// wins; among identical ranges the later one in the input.
template <typename Value>
class IP6AddressMap {
public:
    using Entry = std::pair<IP6AddressRange, Value>;

    IP6AddressMap() : m_addresses{ IP6Address() }, m_values{ Value() } {}

    explicit IP6AddressMap( std::vector<Entry> const& ranges ) {
        std::vector<Entry> sorted( ranges );
        std::stable_sort( sorted.begin(), sorted.end(), &LongestFirstThenStartsFirst );
        std::map<IP6Address, Value> rangeMap{ { IP6Address(), Value() } };
        for ( Entry const& entry : sorted ) {
            IP6AddressRange const& range = entry.first;
            Potential<IP6Address> const next = range.Last().NextAddress();
            auto rangeEnd = rangeMap.upper_bound( range.Last() );
            if ( next.Exists() &&
                 ( rangeEnd == rangeMap.end() || rangeEnd->first != next.Get() ) ) {
                if ( rangeEnd == rangeMap.begin() ) {
                    Assertions::FailAssertion(
                        "Line 109: error: assertion 'rangeEnd != rangeMap.begin()' failed" );
                }
                Value const after = std::prev( rangeEnd )->second;
                rangeEnd = rangeMap.emplace_hint( rangeEnd, next.Get(), after );
            }
            rangeMap.erase( range.First() );
            auto const start = rangeMap.emplace( range.First(), entry.second ).first;
            rangeMap.erase( std::next( start ), rangeEnd );
        }
        m_addresses.reserve( rangeMap.size() );
        m_values.reserve( rangeMap.size() );
        for ( auto const& [address, value] : rangeMap ) {
            m_addresses.push_back( address );
            m_values.push_back( value );
        }
    }

    // Wider ranges sort first so that narrower ones paint over them.
    static bool LongestFirstThenStartsFirst( Entry const& a, Entry const& b ) {
        if ( a.first.PrefixLength() != b.first.PrefixLength() ) {
            return a.first.PrefixLength() < b.first.PrefixLength();
        }
        return a.first.First() < b.first.First();
    }

    Value Lookup( IP6Address const& address ) const {
        auto const it = std::upper_bound( m_addresses.begin(), m_addresses.end(), address );
        if ( it == m_addresses.begin() ) {
            Assertions::FailAssertion(
                "Line 150: error: assertion 'it != m_addresses.begin()' failed" );
        }
        return m_values.at( static_cast<std::size_t>( it - m_addresses.begin() ) - 1 );
    }

    std::vector<IP6Address> const& Boundaries() const { return m_addresses; }

private:
    std::vector<IP6Address> m_addresses;
    std::vector<Value> m_values;
};
