// HashReverser.cpp - recording, finding, matching and saving the texts behind hashes.

#include "Client/Questions/HashReverser.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <sstream>

#include "Messages/CompiledRegex.h"

namespace {

void Record( HashReverser::Table& table, EventID id, std::string_view text, AbsoluteTime expiry ) {
    auto const [entry, inserted] = table.emplace( HashRecord( id, text ), expiry );
    if ( !inserted ) {
        entry->second = std::max( entry->second, expiry );
    }
}

HashReverser::Table::const_iterator FirstOf( HashReverser::Table const& table,
                                             std::uint32_t what ) {
    return table.lower_bound( HashRecord( EventID{ what, 0 }, {} ) );
}

// Calls f( record ) for each record of the sensor until it returns true; returns whether it did.
template <typename F>
bool ForEachOfSensor( HashReverser::Table const& table, std::uint32_t what, F&& f ) {
    for ( auto i = FirstOf( table, what ); i != table.end() && i->first.id.whatHash == what; ++i ) {
        if ( f( i->first ) ) {
            return true;
        }
    }
    return false;
}

bool Matches( std::string const& text, CompiledRegex const& expression ) {
    return boost::regex_match( text, expression.expression );
}

void WriteTable( std::ostream& stream, HashReverser::Table const& table ) {
    for ( auto const& [record, expiry] : table ) {
        stream << record.id.whatHash << ' ' << record.id.valueHash << ' '
               << AbsoluteTime_to_time_t( expiry ) << ' ' << record.text.size() << '\n';
        stream.write( record.text.data(), static_cast<std::streamsize>( record.text.size() ) );
        stream << '\n';
    }
    stream << '\n';
}

void ReadTable( std::istream& stream, HashReverser& reverser, bool generic ) {
    std::string line;
    while ( std::getline( stream, line ) && !line.empty() ) {
        std::istringstream header( line );
        EventID id;
        long seconds = 0;
        std::uint64_t length = 0;
        if ( !( header >> id.whatHash >> id.valueHash >> seconds >> length ) ) {
            throw LoadHashReverserError();
        }
        // The length comes from the file: read in bounded chunks so a false one fails at the end.
        std::string text;
        char chunk[4096];
        while ( length > 0 ) {
            auto const n =
                static_cast<std::streamsize>( std::min<std::uint64_t>( length, sizeof chunk ) );
            if ( !stream.read( chunk, n ) ) {
                throw LoadHashReverserError();
            }
            text.append( chunk, static_cast<std::size_t>( n ) );
            length -= static_cast<std::uint64_t>( n );
        }
        if ( stream.get() != '\n' ) {
            throw LoadHashReverserError();
        }
        AbsoluteTime const expiry = Time_t_to_AbsoluteTime( seconds );
        if ( generic ) {
            reverser.RecordGenericHash( id, text, expiry );
        } else {
            reverser.RecordHash( id, text, expiry );
        }
    }
}

}  // namespace

void HashReverser::RecordHash( EventID id, std::string_view text, AbsoluteTime expiry ) {
    Record( m_hashes, id, text, expiry );
}

void HashReverser::RecordGenericHash( EventID id, std::string_view text, AbsoluteTime expiry ) {
    Record( m_genericHashes, id, text, expiry );
}

std::string const* HashReverser::FindString( EventID id, bool alsoGeneric ) const {
    for ( Table const* table : { &m_hashes, alsoGeneric ? &m_genericHashes : nullptr } ) {
        if ( table == nullptr ) {
            continue;
        }
        auto const first = table->lower_bound( HashRecord( id, {} ) );
        if ( first != table->end() && first->first.id == id ) {
            return &first->first.text;
        }
    }
    return nullptr;
}

void HashReverser::Clean( AbsoluteTime now ) {
    for ( Table* table : { &m_hashes, &m_genericHashes } ) {
        std::erase_if( *table, [now]( auto const& entry ) { return entry.second <= now; } );
    }
}

bool HashReverser::MatchExpression( std::uint32_t what,
                                    CompiledRegex const& expression,
                                    bool alsoGeneric ) const {
    auto const matches = [&]( HashRecord const& r ) { return Matches( r.text, expression ); };
    return ForEachOfSensor( m_hashes, what, matches ) ||
           ( alsoGeneric && ForEachOfSensor( m_genericHashes, what, matches ) );
}

void HashReverser::GetMatches( std::uint32_t what,
                               CompiledRegex const& expression,
                               std::vector<std::uint32_t>& hows,
                               bool alsoGeneric ) const {
    auto const collect = [&]( HashRecord const& r ) {
        if ( Matches( r.text, expression ) ) {
            hows.push_back( r.id.valueHash );
        }
        return false;
    };
    ForEachOfSensor( m_hashes, what, collect );
    if ( alsoGeneric ) {
        ForEachOfSensor( m_genericHashes, what, collect );
    }
}

std::ostream& operator<<( std::ostream& stream, HashReverser const& reverser ) {
    WriteTable( stream, reverser.m_hashes );
    WriteTable( stream, reverser.m_genericHashes );
    return stream;
}

std::istream& operator>>( std::istream& stream, HashReverser& reverser ) {
    ReadTable( stream, reverser, false );
    ReadTable( stream, reverser, true );
    return stream;
}
