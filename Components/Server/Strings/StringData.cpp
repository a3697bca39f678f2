// StringData.cpp - answer string records: reads for a computer, collisions, size estimate, cuts
// at delimiters and the text form.

#include "Server/Strings/StringData.h"

#include <algorithm>
#include <limits>

#include "Foundation/HTMLEscape.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/StringUtilities.h"

namespace {

constexpr UnsignedDecimal NUMBER{ 10 };
constexpr UnsignedDecimal LENGTH{ 20 };
// A fixed overhead per record in the size estimate.
constexpr std::uint64_t RECORD_OVERHEAD = 304;
constexpr std::uint64_t BYTES_PER_COMPUTER = 16;

constexpr std::uint32_t ERROR_BIT = 1;
constexpr std::uint32_t COLLISION_BIT = 2;
constexpr std::uint32_t COLLIDING_ERROR_BIT = 4;

std::uint32_t ReadNumber( InStream& in ) {
    return static_cast<std::uint32_t>(
        ReadFormattedUIntMax( in, NUMBER, std::numeric_limits<std::uint32_t>::max() ) );
}

void WriteNumber( OutStream& out, std::uint32_t value ) {
    WriteFormattedUIntMax( out, NUMBER, value );
}

// The string field's form, with its length checked before anything is allocated for it.
std::string ReadText( InStream& in, std::uint64_t maxLength ) {
    std::uint64_t const length =
        ReadFormattedUIntMax( in, LENGTH, std::numeric_limits<std::uint64_t>::max() );
    if ( length > maxLength ) {
        throw StringFileDamaged( "a text of " + std::to_string( length ) +
                                 " bytes is longer than the " + std::to_string( maxLength ) +
                                 " bytes it can hold" );
    }
    std::string text( static_cast<std::size_t>( length ), '\0' );
    in.ReadQuoted( Range<char*>( text.data(), text.data() + text.size() ), '"', '"' );
    return text;
}

char OtherCase( char c ) {
    if ( c >= 'a' && c <= 'z' ) {
        return static_cast<char>( c - 'a' + 'A' );
    }
    if ( c >= 'A' && c <= 'Z' ) {
        return static_cast<char>( c - 'A' + 'a' );
    }
    return c;
}

bool SameIgnoringASCIICase( char a, char b ) {
    return a == b || OtherCase( a ) == b;
}

std::vector<std::string> Cut( std::string const& text,
                              std::string const& delimiter,
                              bool ignoreCase ) {
    std::vector<std::string> pieces;
    if ( delimiter.empty() ) {
        pieces.push_back( text );
        return pieces;
    }
    if ( delimiter.size() == 1 ) {
        // Every occurrence separates two pieces: n occurrences, n + 1 pieces.
        char const d = delimiter[0];
        char const other = ignoreCase ? OtherCase( d ) : d;
        std::size_t start = 0;
        for ( std::size_t i = 0; i < text.size(); ++i ) {
            if ( text[i] == d || text[i] == other ) {
                pieces.push_back( text.substr( start, i - start ) );
                start = i + 1;
            }
        }
        pieces.push_back( text.substr( start ) );
        return pieces;
    }
    auto const equal = [ignoreCase]( char a, char b ) {
        return ignoreCase ? SameIgnoringASCIICase( a, b ) : a == b;
    };
    auto start = text.begin();
    for ( ;; ) {
        auto const match = std::search( start, text.end(), delimiter.begin(), delimiter.end(), equal );
        if ( match == text.end() ) {
            break;
        }
        pieces.emplace_back( start, match );
        start = match + static_cast<std::ptrdiff_t>( delimiter.size() );
    }
    if ( start != text.end() ) {
        pieces.emplace_back( start, text.end() );
    }
    return pieces;
}

// Where the delimiter's entry is or would go: the caches are ordered by delimiter.
template <typename Cache>
auto PlaceOf( Cache& cache, std::string const& delimiter ) {
    return std::lower_bound(
        cache.begin(), cache.end(), delimiter,
        []( auto const& entry, std::string const& key ) { return entry.first < key; } );
}

StringData::SplitCache::const_iterator FindDelimiter( StringData::SplitCache const& cache,
                                                      std::string const& delimiter ) {
    auto const found = PlaceOf( cache, delimiter );
    return found != cache.end() && found->first == delimiter ? found : cache.end();
}

}  // namespace

std::string const StringData::s_emptyString;
std::string const StringData::s_collisionErrorString = "[hash collision detected]";

StringFileDamaged::StringFileDamaged( std::string const& detail )
    : DetailedException( "Damaged string file: " + detail ) {}

StringData::StringData() = default;

StringData::StringData( std::string const& text,
                        std::uint32_t hash,
                        bool errorFlag,
                        std::uint32_t lastUsedMinute )
    : m_hash( hash ), m_lastUsedMinute( lastUsedMinute ), m_errorFlag( errorFlag ) {
    SetText( text );
}

StringData::~StringData() {
    delete m_collidingString.exchange( nullptr );
}

void StringData::SetText( std::string text ) {
    m_text = std::move( text );
    m_text.shrink_to_fit();
    m_needsEscapes = NeedsHTMLEscapes( m_text );
    m_escapedText.clear();
    if ( m_needsEscapes ) {
        m_escapedText = HTMLEscapeString( m_text );
    }
    m_escapedText.shrink_to_fit();
}

void StringData::Reset() {
    m_collisionFlag.store( 0 );
    delete m_collidingString.exchange( nullptr );
    m_escapedText.clear();
    m_splitCaches.reset();
    m_computers.reset();
}

// The record whose answers the computer gets in the colliding-set-first order, and whether the
// computer reads the collision error instead (null and true) .
std::pair<StringData const*, bool> StringData::ReaderFor( std::uint32_t computerId ) const {
    if ( !HasCollision() ) {
        return { this, false };
    }
    StringData const* colliding = m_collidingString.load();
    if ( colliding != nullptr && IsColliding( computerId ) ) {
        return { colliding, false };
    }
    if ( IsPrimary( computerId ) ) {
        return { this, false };
    }
    return { nullptr, true };
}

std::string const& StringData::GetString( std::uint32_t computerId ) const {
    if ( !HasCollision() || IsPrimary( computerId ) ) {
        return m_text;
    }
    if ( IsColliding( computerId ) ) {
        StringData const* colliding = m_collidingString.load();
        return colliding != nullptr ? colliding->GetString( 0 ) : s_emptyString;
    }
    return s_collisionErrorString;
}

std::string const& StringData::GetEscapedString( std::uint32_t computerId ) const {
    auto const [reader, unresolved] = ReaderFor( computerId );
    if ( unresolved ) {
        return s_collisionErrorString;
    }
    if ( reader != this ) {
        return reader->GetEscapedString( 0 );
    }
    return m_needsEscapes ? m_escapedText : m_text;
}

bool StringData::GetErrorFlag( std::uint32_t computerId ) const {
    auto const [reader, unresolved] = ReaderFor( computerId );
    if ( unresolved ) {
        return true;
    }
    return reader != this ? reader->GetErrorFlag( 0 ) : m_errorFlag;
}

bool StringData::CannotResolveCollision( std::uint32_t computerId ) const {
    return HasCollision() && !IsPrimary( computerId ) && !IsColliding( computerId );
}

void StringData::SetHashCollisionString( std::string const& text, bool errorFlag ) {
    if ( m_collisionFlag.exchange( 1 ) != 0 ) {
        return;
    }
    auto* colliding = new StringData( text, m_hash.load(), errorFlag, m_lastUsedMinute.load() );
    delete m_collidingString.exchange( colliding );
}

void StringData::ResolveHashCollision( std::uint32_t computerId, bool primary ) {
    if ( m_computers == nullptr ) {
        m_computers = std::make_unique<Computers>();
    }
    ( primary ? m_computers->primaryComputers : m_computers->collidingComputers ).insert( computerId );
}

std::uint64_t StringData::GetSize() const {
    std::uint64_t size = RECORD_OVERHEAD + m_text.size() + m_escapedText.size();
    if ( SplitCaches const* const caches = m_splitCaches.get() ) {
        for ( SplitCache const* cache : { &caches->splitCacheIgnoreCase, &caches->splitCache } ) {
            size += cache->empty() ? 0 : m_text.size();
        }
        for ( SplitCache const* cache :
              { &caches->escapedSplitCacheIgnoreCase, &caches->escapedSplitCache } ) {
            size += cache->empty() ? 0 : m_escapedText.size();
        }
    }
    if ( StringData const* colliding = m_collidingString.load() ) {
        size += colliding->GetSize();
    }
    if ( m_computers != nullptr ) {
        size += BYTES_PER_COMPUTER *
                ( m_computers->primaryComputers.size() + m_computers->collidingComputers.size() );
    }
    return size;
}

void StringData::AddCut( std::string const& delimiter, bool ignoreCase, bool escaped ) {
    if ( m_splitCaches == nullptr ) {
        m_splitCaches = std::make_unique<SplitCaches>();
    }
    SplitCache& cache = m_splitCaches->For( escaped, ignoreCase );
    auto const place = PlaceOf( cache, delimiter );
    if ( place != cache.end() && place->first == delimiter ) {
        return;
    }
    std::vector<std::string> pieces = Cut( m_text, delimiter, ignoreCase );
    if ( escaped ) {
        for ( std::string& piece : pieces ) {
            AddHTMLEscapes( piece );
        }
    }
    cache.emplace( place, delimiter, std::move( pieces ) );
}

std::string const& StringData::PieceOf( std::string const& delimiter,
                                        std::uint32_t index,
                                        bool ignoreCase,
                                        bool escaped ) const {
    if ( m_text.empty() ) {
        return m_text;
    }
    if ( m_splitCaches == nullptr ) {
        throw NotYetDelimited();
    }
    SplitCache const& cache = m_splitCaches->For( escaped, ignoreCase );
    auto const found = FindDelimiter( cache, delimiter );
    if ( found == cache.end() ) {
        throw NotYetDelimited();
    }
    return index < found->second.size() ? found->second[index] : s_emptyString;
}

void StringData::CreateDelimitedString( std::string const& delimiter, bool ignoreCase ) {
    AddCut( delimiter, ignoreCase, false );
}

void StringData::CreateEscapedDelimitedString( std::string const& delimiter, bool ignoreCase ) {
    AddCut( delimiter, ignoreCase, true );
}

void StringData::CreateDelimitedString( std::string const& delimiter,
                                        bool ignoreCase,
                                        std::uint32_t computerId ) {
    CreateFor( computerId, &StringData::CreateDelimitedString, delimiter, ignoreCase );
}

void StringData::CreateEscapedDelimitedString( std::string const& delimiter,
                                               bool ignoreCase,
                                               std::uint32_t computerId ) {
    CreateFor( computerId, &StringData::CreateEscapedDelimitedString, delimiter, ignoreCase );
}

// The record the computer reads makes the cut; an unresolved computer's read makes none.
void StringData::CreateFor( std::uint32_t computerId,
                            void ( StringData::*create )( std::string const&, bool ),
                            std::string const& delimiter,
                            bool ignoreCase ) {
    auto const [reader, unresolved] = ReaderFor( computerId );
    if ( unresolved ) {
        return;
    }
    StringData* const target = reader == this ? this : m_collidingString.load();
    ( target->*create )( delimiter, ignoreCase );
}

std::string const& StringData::GetDelimitedString( std::string const& delimiter,
                                                   std::uint32_t index,
                                                   bool ignoreCase ) const {
    return PieceOf( delimiter, index, ignoreCase, false );
}

std::string const& StringData::GetEscapedDelimitedString( std::string const& delimiter,
                                                          std::uint32_t index,
                                                          bool ignoreCase ) const {
    return PieceOf( delimiter, index, ignoreCase, true );
}

std::string const& StringData::GetDelimitedString( std::string const& delimiter,
                                                   std::uint32_t index,
                                                   bool ignoreCase,
                                                   std::uint32_t computerId ) const {
    auto const [reader, unresolved] = ReaderFor( computerId );
    return unresolved ? s_collisionErrorString
                      : reader->GetDelimitedString( delimiter, index, ignoreCase );
}

std::string const& StringData::GetEscapedDelimitedString( std::string const& delimiter,
                                                          std::uint32_t index,
                                                          bool ignoreCase,
                                                          std::uint32_t computerId ) const {
    auto const [reader, unresolved] = ReaderFor( computerId );
    return unresolved ? s_collisionErrorString
                      : reader->GetEscapedDelimitedString( delimiter, index, ignoreCase );
}

OutStream& operator<<( OutStream& out, StringData const& record ) {
    StringData const* colliding = record.GetCollidingString();
    bool const collision = record.HasCollision();
    // Each text's own flag: GetErrorFlag( 0 ) of a collided record is the collision's error,
    // which would turn its good text into an error at the next load.
    std::uint32_t flags = record.m_errorFlag ? ERROR_BIT : 0;
    if ( collision ) {
        flags |= COLLISION_BIT;
        if ( colliding != nullptr && colliding->m_errorFlag ) {
            flags |= COLLIDING_ERROR_BIT;
        }
    }
    out << record.m_text;
    WriteNumber( out, record.GetHash() );
    WriteNumber( out, 0 );
    WriteNumber( out, flags );
    WriteNumber( out, record.GetLastUsedMinute() );
    if ( collision ) {
        out << ( colliding != nullptr ? colliding->m_text : StringData::s_emptyString );
    }
    return out;
}

void StringData::Read( InStream& in, std::uint64_t maxTextLength ) {
    std::string text = ReadText( in, maxTextLength );
    std::uint32_t const hash = ReadNumber( in );
    ReadNumber( in );
    std::uint32_t const flags = ReadNumber( in );
    std::uint32_t const minute = ReadNumber( in );
    Reset();
    m_hash.store( hash );
    // Only bit 0: the collision bits describe the colliding text, not this one.
    m_errorFlag = ( flags & ERROR_BIT ) != 0;
    m_lastUsedMinute.store( minute );
    SetText( std::move( text ) );
    if ( ( flags & COLLISION_BIT ) != 0 ) {
        std::string const colliding = ReadText( in, maxTextLength );
        SetHashCollisionString( colliding, ( flags & COLLIDING_ERROR_BIT ) != 0 );
    }
}
