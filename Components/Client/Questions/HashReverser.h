// HashReverser.h - the texts behind recorded (sensor, value) hashes, for a limited time, with a
// search by regular expression and a text form for a file.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Messages/StringHashMessage.h"
#include "Runtime/AbsoluteTime.h"

struct CompiledRegex;

class LoadHashReverserError : public BasicException {};

// One text recorded under an event; ordered by what, how, then the text's bytes.
struct HashRecord {
    HashRecord( EventID id, std::string_view text ) : id( id ), text( text ) {}

    friend bool operator==( HashRecord const&, HashRecord const& ) = default;

    friend bool operator<( HashRecord const& a, HashRecord const& b ) {
        if ( a.id != b.id ) {
            return a.id < b.id;
        }
        return a.text < b.text;
    }

    EventID id;
    std::string text;
};

// Two independent tables of texts with their expiry times: the hash table and the generic one.
// One thread at a time.
class HashReverser {
public:
    using Table = std::map<HashRecord, AbsoluteTime>;

    // Adds the record, or moves its expiry to the later of the two times.
    void RecordHash( EventID id, std::string_view text, AbsoluteTime expiry );
    void RecordGenericHash( EventID id, std::string_view text, AbsoluteTime expiry );

    // The first text of the event, from the generic table too when asked; null when none. Valid
    // while the tables do not change.
    std::string const* FindString( EventID id, bool alsoGeneric ) const;

    // Removes every record whose expiry is at or before now.
    void Clean( AbsoluteTime now );

    // Whether some text of the sensor matches the expression as a whole.
    bool MatchExpression( std::uint32_t what,
                          CompiledRegex const& expression,
                          bool alsoGeneric ) const;

    // Appends the how of every text of the sensor that matches as a whole, in table order.
    void GetMatches( std::uint32_t what,
                     CompiledRegex const& expression,
                     std::vector<std::uint32_t>& hows,
                     bool alsoGeneric ) const;

    Table const& HashTable() const { return m_hashes; }

    Table const& GenericHashTable() const { return m_genericHashes; }

    // Per record a line "what how unix-seconds length", the text's bytes and a line feed; an
    // empty line after each table.
    friend std::ostream& operator<<( std::ostream& stream, HashReverser const& reverser );

    // Adds the records of a text (existing ones stay). A text not followed by its line feed, or a
    // malformed record line, throws LoadHashReverserError; records read before it stay.
    friend std::istream& operator>>( std::istream& stream, HashReverser& reverser );

private:
    Table m_hashes;
    Table m_genericHashes;
};
