// UTF32.cpp - the UTF-32 text encoding.

#include "Foundation/UTF32.h"

bool UTF32::IsValidText( Range<Unit const*> text ) const {
    for ( Unit const unit : text ) {
        if ( MakeValidUTFCodepoint( unit ) != unit ) {
            return false;
        }
    }
    return true;
}

std::size_t UTF32::SizeWhenTranscodedToUTF8( Range<Unit const*> text ) const {
    std::size_t size = 0;
    for ( Unit const unit : text ) {
        size += UTF8::SizeOfCodepoint( MakeValidUTFCodepoint( unit ) );
    }
    return size;
}

std::size_t UTF32::SizeWhenTranscodedFromUTF8( Range<unsigned char const*> bytes ) const {
    std::size_t count = 0;
    for ( UTF8::CodepointIterator it( bytes ); !( ++it ).Done(); ) {
        ++count;
    }
    return count;
}

std::pair<SplitRange<UTF32::Unit const*>, SplitRange<UTF32::Unit*>> UTF32::CopyMakingValid(
    Range<Unit const*> in, Range<Unit*> out ) const {
    std::size_t const n = std::min( in.size(), out.size() );
    for ( std::size_t i = 0; i < n; ++i ) {
        out.begin()[i] = MakeValidUTFCodepoint( in.begin()[i] );
    }
    return { SplitRange<Unit const*>( in.begin(), in.begin() + n, in.end() ),
             SplitRange<Unit*>( out.begin(), out.begin() + n, out.end() ) };
}

std::pair<SplitRange<UTF32::Unit const*>, SplitRange<unsigned char*>> UTF32::TranscodeToUTF8(
    Range<Unit const*> in, Range<unsigned char*> out ) const {
    SplitRange<Unit const*> source( in );
    SplitRange<unsigned char*> target( out );
    while ( !source.Aft().empty() ) {
        unsigned const codepoint = MakeValidUTFCodepoint( *source.Split() );
        if ( target.Aft().size() < UTF8::SizeOfCodepoint( codepoint ) ) {
            break;
        }
        target = UTF8::PutCodepoint( target, codepoint );
        source.Advance( 1 );
    }
    return { source, target };
}

std::pair<SplitRange<unsigned char const*>, SplitRange<UTF32::Unit*>> UTF32::TranscodeFromUTF8(
    Range<unsigned char const*> in, Range<Unit*> out ) const {
    SplitRange<Unit*> target( out );
    UTF8::CodepointIterator it( in );
    unsigned char const* consumed = in.begin();
    while ( !target.Aft().empty() && !( ++it ).Done() ) {
        *target.Split() = *it;
        target.Advance( 1 );
        consumed = it.Current().Selected().end();
    }
    return { SplitRange<unsigned char const*>( in.begin(), consumed, in.end() ), target };
}
