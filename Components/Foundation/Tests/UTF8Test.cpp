// UTF8Test.cpp - UTF-8 and UTF-32 validity, repair, code point iteration and encoding.

#include "Foundation/UTF8.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/UTF32.h"

namespace {

using Bytes = std::vector<unsigned char>;

Range<unsigned char const*> All( Bytes const& bytes ) {
    return AllAsArray( bytes );
}

std::vector<std::uint32_t> Codepoints( Bytes const& bytes ) {
    std::vector<std::uint32_t> codepoints;
    for ( UTF8::CodepointIterator it( All( bytes ) ); !( ++it ).Done(); ) {
        codepoints.push_back( *it );
    }
    return codepoints;
}

Bytes ValidCopy( Bytes const& bytes ) {
    UTF8 const utf8;
    Bytes copy( utf8.SizeOfValidCopy( All( bytes ) ) );
    auto const [in, out] = utf8.CopyMakingValid( All( bytes ), AllAsArray( copy ) );
    EXPECT_TRUE( in.Aft().empty() );
    EXPECT_TRUE( out.Aft().empty() );
    return copy;
}

// An independent decoder written from RFC 3629's rules rather than the automaton: the length
// from the lead byte, then the range checks on the value.
bool ReferenceIsValid( Bytes const& bytes ) {
    std::size_t i = 0;
    while ( i < bytes.size() ) {
        unsigned const lead = bytes[i];
        std::size_t length;
        std::uint32_t value;
        if ( lead < 0x80 ) {
            length = 1;
            value = lead;
        } else if ( ( lead & 0xE0 ) == 0xC0 ) {
            length = 2;
            value = lead & 0x1F;
        } else if ( ( lead & 0xF0 ) == 0xE0 ) {
            length = 3;
            value = lead & 0x0F;
        } else if ( ( lead & 0xF8 ) == 0xF0 ) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        if ( i + length > bytes.size() ) {
            return false;
        }
        for ( std::size_t k = 1; k < length; ++k ) {
            if ( ( bytes[i + k] & 0xC0 ) != 0x80 ) {
                return false;
            }
            value = ( value << 6 ) | ( bytes[i + k] & 0x3F );
        }
        std::uint32_t const smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if ( value < smallest[length] || value > 0x10FFFF ||
             ( value >= 0xD800 && value <= 0xDFFF ) ) {
            return false;
        }
        i += length;
    }
    return true;
}

TEST( UTF8Test, DecodesAndRepairsEachCase ) {
    constexpr std::uint32_t R = 0xFFFD;

    struct {
        Bytes bytes;
        bool valid;
        std::vector<std::uint32_t> codepoints;
    } const cases[] = {
        { {}, true, {} },
        { { 0x41, 0x7F, 0x00 }, true, { 0x41, 0x7F, 0x00 } },
        { { 0xC2, 0x80, 0xDF, 0xBF }, true, { 0x80, 0x7FF } },
        { { 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF }, true, { 0x800, 0xFFFF } },
        { { 0xE2, 0x82, 0xAC }, true, { 0x20AC } },
        { { 0xED, 0x9F, 0xBF }, true, { 0xD7FF } },
        { { 0xEE, 0x80, 0x80 }, true, { 0xE000 } },
        { { 0xF0, 0x90, 0x80, 0x80 }, true, { 0x10000 } },
        { { 0xF4, 0x8F, 0xBF, 0xBF }, true, { 0x10FFFF } },
        // A genuine U+FFFD is valid text.
        { { 0xEF, 0xBF, 0xBD }, true, { R } },
        // Above U+10FFFF: each byte is replaced.
        { { 0xF4, 0x90, 0x80, 0x80 }, false, { R, R, R, R } },
        { { 0xF5 }, false, { R } },
        { { 0xFF, 0xFE }, false, { R, R } },
        // Surrogates.
        { { 0xED, 0xA0, 0x80 }, false, { R, R, R } },
        { { 0xED, 0xBF, 0xBF }, false, { R, R, R } },
        // Overlong forms.
        { { 0xE0, 0x9F, 0xBF }, false, { R, R, R } },
        { { 0xC0, 0x80 }, false, { R, R } },
        { { 0xC1, 0xBF }, false, { R, R } },
        { { 0xF0, 0x8F, 0xBF, 0xBF }, false, { R, R, R, R } },
        // A lead byte followed by ASCII, and a lone continuation byte.
        { { 0xC3, 0x41 }, false, { R, 0x41 } },
        { { 0x80, 0x41 }, false, { R, 0x41 } },
        // Truncated at the end of the text.
        { { 0x41, 0xE2, 0x82 }, false, { 0x41, R, R } },
        { { 0xF0, 0x9F, 0x98 }, false, { R, R, R } },
        // A well-formed sequence after a malformed one decodes normally.
        { { 0xE2, 0x82, 0xE2, 0x82, 0xAC }, false, { R, R, 0x20AC } },
    };

    UTF8 const utf8;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( ::testing::PrintToString( c.bytes ) );
        EXPECT_EQ( c.valid, utf8.IsValidText( All( c.bytes ) ) );
        EXPECT_EQ( c.codepoints, Codepoints( c.bytes ) );

        // The valid copy: replaced code points become EF BF BD, the rest is copied unchanged.
        Bytes expected;
        for ( UTF8::CodepointIterator it( All( c.bytes ) ); !( ++it ).Done(); ) {
            Range<unsigned char const*> const bytes =
                *it == R ? UTF8::ReplacementCharacter() : it.Current().Selected();
            expected.insert( expected.end(), bytes.begin(), bytes.end() );
        }
        EXPECT_EQ( expected, ValidCopy( c.bytes ) );
        EXPECT_TRUE( utf8.IsValidText( All( expected ) ) );
        if ( c.valid ) {
            EXPECT_EQ( c.bytes, expected );
        }
        EXPECT_EQ( expected.size(), utf8.SizeWhenTranscodedToUTF8( All( c.bytes ) ) );
        EXPECT_EQ( expected.size(), utf8.SizeWhenTranscodedFromUTF8( All( c.bytes ) ) );
    }
}

TEST( UTF8Test, IteratorMarksEachCodepointsBytes ) {
    Bytes const bytes = { 0x41, 0xE2, 0x82, 0xAC, 0xFF };
    UTF8::CodepointIterator it( All( bytes ) );
    EXPECT_FALSE( it.Done() );  // before the first code point
    EXPECT_TRUE( it.Current().Selected().empty() );

    struct {
        std::size_t begin;
        std::size_t end;
    } const parts[] = { { 0, 1 }, { 1, 4 }, { 4, 5 } };

    for ( auto const& part : parts ) {
        ++it;
        ASSERT_FALSE( it.Done() );
        EXPECT_EQ( bytes.data() + part.begin, it.Current().Selected().begin() );
        EXPECT_EQ( bytes.data() + part.end, it.Current().Selected().end() );
        EXPECT_EQ( bytes.data(), it.Current().Whole().begin() );
    }
    ++it;
    EXPECT_TRUE( it.Done() );
    EXPECT_TRUE( ( ++it ).Done() );
    EXPECT_TRUE( UTF8::CodepointIterator( Range<unsigned char const*>() ).Done() );
}

TEST( UTF8Test, SizeOfValidCopyCountsThreeBytesPerReplacement ) {
    Bytes const bytes = { 0x41, 0xFF, 0x42 };
    EXPECT_EQ( 5u, UTF8().SizeOfValidCopy( All( bytes ) ) );
    EXPECT_EQ( ( Bytes{ 0x41, 0xEF, 0xBF, 0xBD, 0x42 } ), ValidCopy( bytes ) );
    EXPECT_EQ( 0u, UTF8().SizeOfValidCopy( Range<unsigned char const*>() ) );
}

TEST( UTF8Test, CopyStopsBeforeACodepointThatDoesNotFit ) {
    struct {
        Bytes input;
        std::size_t room;
        Bytes written;
        std::size_t consumed;
    } const cases[] = {
        { { 0x41, 0xE2, 0x82, 0xAC }, 2, { 0x41 }, 1 },
        { { 0x41, 0xE2, 0x82, 0xAC }, 3, { 0x41 }, 1 },
        { { 0x41, 0xE2, 0x82, 0xAC }, 4, { 0x41, 0xE2, 0x82, 0xAC }, 4 },
        // A replacement needs three bytes of room and consumes one byte.
        { { 0x41, 0xFF }, 3, { 0x41 }, 1 },
        { { 0x41, 0xFF, 0x42 }, 4, { 0x41, 0xEF, 0xBF, 0xBD }, 2 },
        { { 0x41 }, 0, {}, 0 },
        { {}, 4, {}, 0 },
    };

    UTF8 const utf8;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( ::testing::PrintToString( c.input ) + " into " + std::to_string( c.room ) );
        Bytes out( c.room, 0 );
        auto const [in, written] = utf8.CopyMakingValid( All( c.input ), AllAsArray( out ) );
        EXPECT_EQ( c.written, Bytes( written.Fore().begin(), written.Fore().end() ) );
        EXPECT_EQ( c.consumed, in.Fore().size() );
    }
}

// The ASCII fast path works on 16-byte blocks: a malformed byte at every offset of a long text
// must still be found and repaired in place.
TEST( UTF8Test, MalformedBytesAreFoundAtEveryOffsetOfLongText ) {
    UTF8 const utf8;
    for ( std::size_t length : { 15u, 16u, 17u, 33u, 70u } ) {
        for ( std::size_t at = 0; at < length; ++at ) {
            for ( unsigned char bad : { 0x80, 0xC3, 0xFF } ) {
                Bytes text( length, 'a' );
                text[at] = bad;
                SCOPED_TRACE( std::to_string( length ) + " " + std::to_string( at ) + " " +
                              std::to_string( bad ) );
                ASSERT_FALSE( utf8.IsValidText( All( text ) ) );
                Bytes expected( text.begin(), text.begin() + static_cast<std::ptrdiff_t>( at ) );
                expected.insert( expected.end(), { 0xEF, 0xBF, 0xBD } );
                expected.insert( expected.end(),
                                 text.begin() + static_cast<std::ptrdiff_t>( at ) + 1, text.end() );
                ASSERT_EQ( expected, ValidCopy( text ) );
                ASSERT_EQ( length + 2, utf8.SizeOfValidCopy( All( text ) ) );
            }
        }
    }
}

TEST( UTF8Test, AgreesWithAnIndependentDecoderOnEveryShortSequence ) {
    UTF8 const utf8;
    std::size_t checked = 0;
    auto check = [&]( Bytes const& bytes ) {
        bool const valid = utf8.IsValidText( All( bytes ) );
        if ( valid != ReferenceIsValid( bytes ) ) {
            ADD_FAILURE() << ::testing::PrintToString( bytes );
        }
        ++checked;
    };
    for ( unsigned a = 0; a < 256; ++a ) {
        check( { static_cast<unsigned char>( a ) } );
        for ( unsigned b = 0; b < 256; ++b ) {
            check( { static_cast<unsigned char>( a ), static_cast<unsigned char>( b ) } );
        }
    }
    for ( unsigned a = 0xE0; a < 0xF0; ++a ) {
        for ( unsigned b = 0; b < 256; ++b ) {
            for ( unsigned c = 0x70; c < 0xC8; ++c ) {
                check( { static_cast<unsigned char>( a ), static_cast<unsigned char>( b ),
                         static_cast<unsigned char>( c ) } );
            }
        }
    }
    for ( unsigned a = 0xEF; a < 0x100; ++a ) {
        for ( unsigned b = 0x70; b < 0xC8; ++b ) {
            for ( unsigned c : { 0x41, 0x80, 0xBF, 0xC0 } ) {
                for ( unsigned d : { 0x41, 0x80, 0xBF, 0xC0 } ) {
                    check( { static_cast<unsigned char>( a ), static_cast<unsigned char>( b ),
                             static_cast<unsigned char>( c ), static_cast<unsigned char>( d ) } );
                }
            }
        }
    }
    EXPECT_GT( checked, 400000u );
}

TEST( UTF8Test, RepairOfRandomBytesIsValidAndKeepsValidStretches ) {
    std::mt19937 random( 20240601 );
    UTF8 const utf8;
    for ( int round = 0; round < 2000; ++round ) {
        Bytes bytes( random() % 40 );
        for ( auto& b : bytes ) {
            // Mostly text-like bytes, so that valid sequences occur often.
            unsigned const pick = random() % 4;
            b = static_cast<unsigned char>( pick == 0   ? 0x20 + random() % 0x60
                                            : pick == 1 ? 0x80 + random() % 0x40
                                                        : 0xC0 + random() % 0x40 );
        }
        Bytes const repaired = ValidCopy( bytes );
        ASSERT_TRUE( utf8.IsValidText( All( repaired ) ) ) << ::testing::PrintToString( bytes );
        ASSERT_EQ( utf8.IsValidText( All( bytes ) ), repaired == bytes );
        // Repairing twice changes nothing.
        ASSERT_EQ( repaired, ValidCopy( repaired ) );
        ASSERT_EQ( Codepoints( bytes ), Codepoints( repaired ) );
    }
}

TEST( UTF8Test, IsValidSplitAndSubrange ) {
    Bytes const bytes = { 0x41, 0xE2, 0x82, 0xAC, 0xC0 };
    unsigned char const* b = bytes.data();
    unsigned char const* e = b + bytes.size();
    UTF8 const utf8;

    struct {
        std::size_t at;
        bool valid;
    } const cases[] = { { 0, true },  { 1, true },  { 2, false },
                        { 3, false }, { 4, false }, { 5, true } };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.at );
        EXPECT_EQ( c.valid,
                   utf8.IsValidSplit( SplitRange<unsigned char const*>( b, b + c.at, e ) ) );
    }
    // Both ends of the selection are checked, each against what follows it.
    EXPECT_TRUE( utf8.IsValidSubrange( Subrange<unsigned char const*>( b, b + 1, b + 4, b + 4 ) ) );
    EXPECT_FALSE(
        utf8.IsValidSubrange( Subrange<unsigned char const*>( b, b + 1, b + 3, b + 4 ) ) );
    EXPECT_FALSE(
        utf8.IsValidSubrange( Subrange<unsigned char const*>( b, b + 2, b + 4, b + 4 ) ) );
    EXPECT_FALSE( utf8.IsValidSubrange( Subrange<unsigned char const*>( b, b + 1, b + 4, e ) ) );
}

TEST( UTF8Test, SizeOfAndPutCodepoint ) {
    struct {
        unsigned codepoint;
        Bytes bytes;
    } const cases[] = {
        { 0x00, { 0x00 } },
        { 0x7F, { 0x7F } },
        { 0x80, { 0xC2, 0x80 } },
        { 0x7FF, { 0xDF, 0xBF } },
        { 0x800, { 0xE0, 0xA0, 0x80 } },
        { 0x20AC, { 0xE2, 0x82, 0xAC } },
        { 0xFFFF, { 0xEF, 0xBF, 0xBF } },
        { 0x10000, { 0xF0, 0x90, 0x80, 0x80 } },
        { 0x10FFFF, { 0xF4, 0x8F, 0xBF, 0xBF } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.codepoint );
        EXPECT_EQ( c.bytes.size(), UTF8::SizeOfCodepoint( c.codepoint ) );
        Bytes out( 5, 0xAA );
        SplitRange<unsigned char*> const after = UTF8::PutCodepoint(
            SplitRange<unsigned char*>( out.data(), out.data() + 1, out.data() + out.size() ),
            c.codepoint );
        EXPECT_EQ( 1 + c.bytes.size(), after.Fore().size() );
        EXPECT_EQ( c.bytes,
                   Bytes( out.begin() + 1,
                          out.begin() + 1 + static_cast<std::ptrdiff_t>( c.bytes.size() ) ) );
        EXPECT_EQ( ( std::vector<std::uint32_t>{ c.codepoint } ), Codepoints( c.bytes ) );
    }
    Bytes two( 2, 0xAA );
    EXPECT_THROW( UTF8::PutCodepoint( AllAsArray( two ), 0x20AC ), OutputRangeTooSmall );
    EXPECT_EQ( ( Bytes{ 0xAA, 0xAA } ), two );  // nothing written
}

TEST( UTF32Test, ValidityAndCodepointRepair ) {
    struct {
        unsigned unit;
        bool valid;
    } const cases[] = { { 0, true },         { 0xD7FF, true },     { 0xD800, false },
                        { 0xDFFF, false },   { 0xE000, true },     { 0x10FFFF, true },
                        { 0x110000, false }, { 0xFFFFFFFF, false } };

    UTF32 const utf32;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.unit );
        EXPECT_EQ( c.valid, utf32.IsValidText( Range<unsigned const*>( &c.unit, &c.unit + 1 ) ) );
        EXPECT_EQ( c.valid ? c.unit : 0xFFFDu, MakeValidUTFCodepoint( c.unit ) );
    }
    std::vector<unsigned> const units = { 0x41, 0xD800, 0x110000 };
    std::vector<unsigned> copy( 2 );
    auto const [in, out] = utf32.CopyMakingValid( AllAsArray( units ), AllAsArray( copy ) );
    EXPECT_EQ( 2u, in.Fore().size() );
    EXPECT_EQ( ( std::vector<unsigned>{ 0x41, 0xFFFD } ), copy );
    EXPECT_TRUE( utf32.IsValidText( Range<unsigned const*>() ) );
    EXPECT_EQ( 0u, utf32.SizeWhenTranscodedToUTF8( Range<unsigned const*>() ) );
}

TEST( UTF32Test, TranscodesThroughUTF8 ) {
    UTF32 const utf32;
    Bytes const bytes = { 0x41, 0xE2, 0x82, 0xAC, 0xFF, 0xF0, 0x9F, 0x98, 0x80 };
    EXPECT_EQ( 4u, utf32.SizeWhenTranscodedFromUTF8( All( bytes ) ) );
    std::vector<unsigned> units( 3 );
    auto const [in, out] = utf32.TranscodeFromUTF8( All( bytes ), AllAsArray( units ) );
    EXPECT_EQ( ( std::vector<unsigned>{ 0x41, 0x20AC, 0xFFFD } ), units );
    EXPECT_EQ( 5u, in.Fore().size() );

    // Invalid units become U+FFFD, so the UTF-8 is always valid.
    std::vector<unsigned> const source = { 0x41, 0x20AC, 0xD800, 0x1F600 };
    EXPECT_EQ( 11u, utf32.SizeWhenTranscodedToUTF8( AllAsArray( source ) ) );
    Bytes utf8Bytes( 7 );
    auto const [consumed, written] =
        utf32.TranscodeToUTF8( AllAsArray( source ), AllAsArray( utf8Bytes ) );
    // The emoji does not fit in what is left, so it is not started.
    EXPECT_EQ( 3u, consumed.Fore().size() );
    EXPECT_EQ( ( Bytes{ 0x41, 0xE2, 0x82, 0xAC, 0xEF, 0xBF, 0xBD } ),
               Bytes( written.Fore().begin(), written.Fore().end() ) );
}

TEST( FoldAndNormalizeCharacterTest, FoldsAsciiCapitalsOnly ) {
    struct {
        unsigned in;
        unsigned out;
    } const cases[] = { { 0x41, 0x61 }, { 0x5A, 0x7A }, { 0x40, 0x40 },
                        { 0x5B, 0x5B }, { 0x61, 0x61 }, { 0xC4, 0xC4 } };

    for ( auto const& c : cases ) {
        EXPECT_EQ( c.out, FoldAndNormalizeCharacter( c.in ) ) << c.in;
    }
}

}  // namespace
