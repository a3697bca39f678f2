// Ascii.cpp - 7-bit text as a text encoding.

#include "Foundation/Ascii.h"

#include <algorithm>

#include "Foundation/UTF8.h"

bool Ascii::IsValidText( Range<Unit const*> text ) const {
    return std::all_of( text.begin(), text.end(), []( Unit u ) { return u < 0x80; } );
}

std::size_t Ascii::SizeWhenTranscodedToUTF8( Range<Unit const*> text ) const {
    std::size_t size = 0;
    for ( Unit const u : text ) {
        size += u < 0x80 ? 1 : UTF8::ReplacementCharacter().size();
    }
    return size;
}

std::size_t Ascii::SizeWhenTranscodedFromUTF8( Range<unsigned char const*> bytes ) const {
    std::size_t count = 0;
    for ( UTF8::CodepointIterator it( bytes ); !( ++it ).Done(); ) {
        ++count;
    }
    return count;
}

std::pair<SplitRange<Ascii::Unit const*>, SplitRange<Ascii::Unit*>> Ascii::CopyMakingValid(
    Range<Unit const*> in, Range<Unit*> out ) const {
    std::size_t const n = std::min( in.size(), out.size() );
    std::transform( in.begin(), in.begin() + n, out.begin(),
                    []( Unit u ) { return u < 0x80 ? u : Unit( '?' ); } );
    return { SplitRange<Unit const*>( in.begin(), in.begin() + n, in.end() ),
             SplitRange<Unit*>( out.begin(), out.begin() + n, out.end() ) };
}

std::pair<SplitRange<Ascii::Unit const*>, SplitRange<unsigned char*>> Ascii::TranscodeToUTF8(
    Range<Unit const*> in, Range<unsigned char*> out ) const {
    SplitRange<Unit const*> source( in );
    SplitRange<unsigned char*> target( out );
    while ( !source.Aft().empty() ) {
        Unit const u = *source.Split();
        if ( u < 0x80 ) {
            if ( target.Aft().empty() ) {
                break;
            }
            target = target << u;
        } else {
            // A character that does not fit whole is not started.
            if ( target.Aft().size() < UTF8::ReplacementCharacter().size() ) {
                break;
            }
            target = target << UTF8::ReplacementCharacter();
        }
        source.Advance( 1 );
    }
    return { source, target };
}

std::pair<SplitRange<unsigned char const*>, SplitRange<Ascii::Unit*>> Ascii::TranscodeFromUTF8(
    Range<unsigned char const*> in, Range<Unit*> out ) const {
    SplitRange<Unit*> target( out );
    UTF8::CodepointIterator it( in );
    unsigned char const* consumed = in.begin();
    while ( !target.Aft().empty() && !( ++it ).Done() ) {
        target = target << static_cast<Unit>( *it < 0x80 ? *it : '?' );
        consumed = it.Current().Selected().end();
    }
    return { SplitRange<unsigned char const*>( in.begin(), consumed, in.end() ), target };
}
