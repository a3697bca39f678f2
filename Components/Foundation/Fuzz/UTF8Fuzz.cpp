// UTF8Fuzz.cpp - UTF-8 validation, splitting, the valid copy and the code point iterator on any
// bytes, checked against each other.

#include <vector>

#include "Foundation/UTF8.h"
#include "FuzzReplay/FuzzCheck.h"

namespace {

using Unit = UTF8::Unit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput input( data, size );
    size_t outPiece = 1 + input.Choice( 16 );
    Range<Unit const*> text( input.Data(), input.Data() + input.Size() );
    UTF8 utf8;

    // The iterator's code points, re-encoded, make the valid copy.
    std::vector<Unit> iterated;
    size_t replaced = 0;
    Unit const* expectedStart = text.begin();
    for ( UTF8::CodepointIterator it( text ); !( ++it ).Done(); ) {
        auto const& current = it.Current();
        FUZZ_CHECK( current.Selected().begin() == expectedStart );
        FUZZ_CHECK( current.Selected().size() >= 1 && current.Selected().size() <= 4 );
        expectedStart = current.Selected().end();
        unsigned codepoint = *it;
        FUZZ_CHECK( MakeValidUTFCodepoint( codepoint ) == codepoint );
        if ( codepoint == UTF8::replacementCodepoint &&
             !std::equal( current.Selected().begin(), current.Selected().end(),
                          UTF8::ReplacementCharacter().begin(),
                          UTF8::ReplacementCharacter().end() ) ) {
            FUZZ_CHECK( current.Selected().size() == 1 );
            ++replaced;
        } else {
            FUZZ_CHECK( current.Selected().size() == UTF8::SizeOfCodepoint( codepoint ) );
        }
        Unit buffer[4];
        auto written =
            UTF8::PutCodepoint( SplitRange<Unit*>( buffer, buffer, buffer + 4 ), codepoint );
        iterated.insert( iterated.end(), buffer, written.Split() );
    }
    FUZZ_CHECK( expectedStart == text.end() );
    bool valid = utf8.IsValidText( text );
    FUZZ_CHECK( valid == ( replaced == 0 ) );
    FUZZ_CHECK( utf8.SizeOfValidCopy( text ) == iterated.size() );

    // The valid copy made through a small output buffer, piece by piece.
    std::vector<Unit> copy;
    Range<Unit const*> rest = text;
    std::vector<Unit> buffer( outPiece );
    while ( !rest.empty() ) {
        auto [in, out] = utf8.CopyMakingValid(
            rest, Range<Unit*>( buffer.data(), buffer.data() + buffer.size() ) );
        FUZZ_CHECK( in.Split() != rest.begin() || outPiece < 4 );
        if ( in.Split() == rest.begin() ) {
            break;  // a replacement does not fit a buffer this small
        }
        copy.insert( copy.end(), buffer.data(), out.Split() );
        rest = Range<Unit const*>( in.Split(), rest.end() );
    }
    if ( rest.empty() ) {
        FUZZ_CHECK( copy == iterated );
    }
    FUZZ_CHECK( utf8.IsValidText(
        Range<Unit const*>( iterated.data(), iterated.data() + iterated.size() ) ) );
    if ( valid ) {
        FUZZ_CHECK( std::equal( iterated.begin(), iterated.end(), text.begin(), text.end() ) );
    }
    return 0;
}
