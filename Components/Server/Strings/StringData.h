// StringData.h - one answer text of one sensor with its hash, error flag, time of last use,
// escaped copy, cuts at column delimiters and what is known of a second text under its hash.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Exceptions.h"

class InStream;
class OutStream;

// A record has no cut of its text at the delimiter asked for (in that mode and form) yet.
class NotYetDelimited : public BasicException {};

// One answer text of a sensor's string cache. A second, different text reported under the same
// hash (a collision) is kept as a record of its own, and the computers known to hold either text
// decide what each computer reads. The hash, the minute of last use and the collision fields
// change atomically while readers hold the cache's read lock; the computer sets, the split caches
// and the text change only under the cache's write locks.
class StringData {
public:
    // Pieces of the text cut at one delimiter, ordered by delimiter, one entry per delimiter.
    using SplitCache = std::vector<std::pair<std::string, std::vector<std::string>>>;

    static std::string const s_emptyString;
    // "[hash collision detected]": the text of a collided hash for a computer whose text is not
    // known.
    static std::string const s_collisionErrorString;

    // An empty record to read a stored one into.
    StringData();
    StringData( std::string const& text,
                std::uint32_t hash,
                bool errorFlag,
                std::uint32_t lastUsedMinute );
    ~StringData();

    StringData( StringData const& ) = delete;
    StringData& operator=( StringData const& ) = delete;

    std::uint32_t GetHash() const { return m_hash.load(); }

    void SetHash( std::uint32_t hash ) { m_hash.store( hash ); }

    std::uint32_t GetLastUsedMinute() const { return m_lastUsedMinute.load(); }

    void SetLastUsedMinute( std::uint32_t minute ) { m_lastUsedMinute.store( minute ); }

    // The record's own text, whatever the computer.
    std::string const& GetText() const { return m_text; }

    bool HasCollision() const { return m_collisionFlag.load() != 0; }

    // The record of the colliding text, null when there is none.
    StringData const* GetCollidingString() const { return m_collidingString.load(); }

    // What a computer reads: without a collision the record's own answers for every computer.
    std::string const& GetString( std::uint32_t computerId ) const;
    std::string const& GetEscapedString( std::uint32_t computerId ) const;
    bool GetErrorFlag( std::uint32_t computerId ) const;
    // True for a collided record and a computer known to hold neither text.
    bool CannotResolveCollision( std::uint32_t computerId ) const;

    // Records the first colliding text; later calls change nothing.
    void SetHashCollisionString( std::string const& text, bool errorFlag );
    // The computer holds this record's text (primary) or the colliding one.
    void ResolveHashCollision( std::uint32_t computerId, bool primary );

    // The memory estimate the caches keep their byte totals with.
    std::uint64_t GetSize() const;

    // Cuts the text at the delimiter into the split cache of the mode (plain or escaped pieces)
    // unless it holds the delimiter already. The forms with a computer id act on the colliding
    // record for a computer known to hold it, and not at all for an unresolved computer.
    void CreateDelimitedString( std::string const& delimiter, bool ignoreCase );
    void CreateDelimitedString( std::string const& delimiter,
                                bool ignoreCase,
                                std::uint32_t computerId );
    void CreateEscapedDelimitedString( std::string const& delimiter, bool ignoreCase );
    void CreateEscapedDelimitedString( std::string const& delimiter,
                                       bool ignoreCase,
                                       std::uint32_t computerId );

    // The piece at index (empty past the last piece; the empty text for an empty text); throws
    // NotYetDelimited when the delimiter has not been cut in that mode and form.
    std::string const& GetDelimitedString( std::string const& delimiter,
                                           std::uint32_t index,
                                           bool ignoreCase ) const;
    std::string const& GetDelimitedString( std::string const& delimiter,
                                           std::uint32_t index,
                                           bool ignoreCase,
                                           std::uint32_t computerId ) const;
    std::string const& GetEscapedDelimitedString( std::string const& delimiter,
                                                  std::uint32_t index,
                                                  bool ignoreCase ) const;
    std::string const& GetEscapedDelimitedString( std::string const& delimiter,
                                                  std::uint32_t index,
                                                  bool ignoreCase,
                                                  std::uint32_t computerId ) const;

    // The text form: text, hash, a reserved 0, flags (1 error, 2 collision, 4 colliding text is
    // an error), minute of last use, and the colliding text when flag 2 is set.
    friend OutStream& operator<<( OutStream& out, StringData const& record );
    // Reads a record written as above into this one, replacing everything it held; no text may
    // be longer than maxTextLength (StringFileDamaged otherwise). Only the error bit of the flags
    // makes the text an error. Computers known to hold either text are forgotten.
    void Read( InStream& in, std::uint64_t maxTextLength );

private:
    // The cuts of the text in the case-insensitive and the exact mode, plain and escaped.
    struct SplitCaches {
        SplitCache splitCacheIgnoreCase;
        SplitCache splitCache;
        SplitCache escapedSplitCacheIgnoreCase;
        SplitCache escapedSplitCache;

        SplitCache& For( bool escaped, bool ignoreCase ) {
            return escaped ? ( ignoreCase ? escapedSplitCacheIgnoreCase : escapedSplitCache )
                           : ( ignoreCase ? splitCacheIgnoreCase : splitCache );
        }
    };

    // The computers known to hold this record's text and those known to hold the colliding one.
    struct Computers {
        std::set<std::uint32_t> primaryComputers;
        std::set<std::uint32_t> collidingComputers;
    };

    bool IsPrimary( std::uint32_t computerId ) const {
        return m_computers != nullptr && m_computers->primaryComputers.count( computerId ) != 0;
    }

    bool IsColliding( std::uint32_t computerId ) const {
        return m_computers != nullptr && m_computers->collidingComputers.count( computerId ) != 0;
    }

    void AddCut( std::string const& delimiter, bool ignoreCase, bool escaped );
    std::string const& PieceOf( std::string const& delimiter,
                                std::uint32_t index,
                                bool ignoreCase,
                                bool escaped ) const;
    void Reset();
    void SetText( std::string text );
    std::pair<StringData const*, bool> ReaderFor( std::uint32_t computerId ) const;
    void CreateFor( std::uint32_t computerId,
                    void ( StringData::*create )( std::string const&, bool ),
                    std::string const& delimiter,
                    bool ignoreCase );

    // What every lookup reads comes first, so that a lookup touches one cache line of the record
    // besides the text's own bytes.
    std::string m_text;
    std::atomic<std::uint32_t> m_hash{ 0 };
    std::atomic<std::uint32_t> m_lastUsedMinute{ 0 };
    std::atomic<std::uint32_t> m_collisionFlag{ 0 };
    bool m_errorFlag = false;
    bool m_needsEscapes = false;
    std::atomic<StringData*> m_collidingString{ nullptr };
    std::string m_escapedText;
    // Made on the first cut and the first resolution: most records are never cut and never
    // collide, and a small record keeps more of a large cache in the processor's caches.
    std::unique_ptr<SplitCaches> m_splitCaches;
    std::unique_ptr<Computers> m_computers;
};

// A string file or record that cannot be what a cache wrote; the text says where.
class StringFileDamaged : public DetailedException {
public:
    explicit StringFileDamaged( std::string const& detail );
};
