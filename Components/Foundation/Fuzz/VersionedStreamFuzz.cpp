// VersionedStreamFuzz.cpp - a versioned text stream of any content read as a chosen run of fields;
// each exact value read is written in the stream's version and read back unchanged.

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "Foundation/StreamFormats.h"
#include "FuzzReplay/FuzzCheck.h"

namespace {

class StringOutStream : public OutStream {
public:
    void Write( Range<char const*> s ) override { text.append( s.begin(), s.end() ); }

    std::string text;
};

class StringInStream : public InStream {
public:
    explicit StringInStream( std::string const& text ) : m_text( text ) {}

    void Read( Range<char*> s ) override {
        if ( m_text.size() - m_position < s.size() ) {
            throw ReadFailed();
        }
        std::memcpy( s.begin(), m_text.data() + m_position, s.size() );
        m_position += s.size();
    }

    bool AtEnd() const { return m_position == m_text.size(); }

private:
    std::string m_text;
    size_t m_position = 0;
};

// Writes the value as a writer of the reader's version would, and reads it back.
template <typename T>
void CheckRoundTrip( InStream const& from,
                     T const& value,
                     std::function<void( OutStream&, T const& )> const& write,
                     std::function<T( InStream& )> const& read ) {
    StringOutStream out;
    out.version = from.version;
    if ( !Accepts( [&] { write( out, value ); } ) ) {
        return;
    }
    StringInStream in( out.text );
    in.version = from.version;
    T again = read( in );
    FUZZ_CHECK( again == value );
    FUZZ_CHECK( in.AtEnd() );
}

template <typename T>
bool ReadExact( InStream& in,
                std::function<void( OutStream&, T const& )> const& write,
                std::function<T( InStream& )> const& read ) {
    T value{};
    if ( !Accepts( [&] { value = read( in ); } ) ) {
        return false;
    }
    CheckRoundTrip( in, value, write, read );
    return true;
}

const double PRECISIONS[] = { 86400, 60, 1, 0.001, 1e-6 };

// One field of the kind the choice names; false once the stream refuses.
bool ReadField( InStreamFromIStream& in, unsigned choice, unsigned width ) {
    uint32_t digits = width % 24;
    switch ( choice % 16 ) {
    case 0:
        return ReadExact<bool>(
            in, []( OutStream& o, bool const& v ) { WriteBoolean( o, v ); },
            []( InStream& i ) { return ReadBoolean( i ); } );
    case 1:
        return ReadExact<char>(
            in, []( OutStream& o, char const& v ) { WriteCharacter( o, v ); },
            []( InStream& i ) { return ReadCharacter( i ); } );
    case 2: {
        SignedDecimal format{ digits };
        return ReadExact<int64_t>(
            in, [&]( OutStream& o, int64_t const& v ) { WriteFormattedIntMax( o, format, v ); },
            [&]( InStream& i ) {
                return ReadFormattedIntMax( i, format, INT64_MIN, UINT64_MAX );
            } );
    }
    case 3: {
        UnsignedDecimal format{ digits };
        return ReadExact<uint64_t>(
            in, [&]( OutStream& o, uint64_t const& v ) { WriteFormattedUIntMax( o, format, v ); },
            [&]( InStream& i ) { return ReadFormattedUIntMax( i, format, UINT64_MAX ); } );
    }
    case 4: {
        UnsignedHexadecimal format{ digits % 17, ( width & 32 ) != 0 };
        unsigned written = digits % 17 == 0 ? 16 : digits % 17;
        return ReadExact<uint64_t>(
            in,
            [&]( OutStream& o, uint64_t const& v ) {
                WriteFormattedHexadecimalUIntMax( o, format, written, v );
            },
            [&]( InStream& i ) {
                return ReadFormattedHexadecimalUIntMax( i, format, UINT64_MAX );
            } );
    }
    case 5:
        return ReadExact<std::vector<uint8_t>>(
            in,
            []( OutStream& o, std::vector<uint8_t> const& v ) {
                WriteFormatted( o, HexData(), v );
            },
            []( InStream& i ) {
                std::vector<uint8_t> v;
                ReadFormatted( i, HexData(), v );
                return v;
            } );
    case 6:
        return ReadExact<std::string>(
            in, []( OutStream& o, std::string const& v ) { o << v; },
            []( InStream& i ) {
                std::string v;
                i >> v;
                return v;
            } );
    case 7: {
        AbsoluteTimeFormat format{ PRECISIONS[width % std::size( PRECISIONS )] };
        AbsoluteTime t;
        return Accepts( [&] { ReadFormatted( in, format, t ); } );
    }
    case 8: {
        TimeDifferenceFormat format{ PRECISIONS[width % std::size( PRECISIONS )], 1e12 };
        TimeDifference d;
        return Accepts( [&] { ReadFormatted( in, format, d ); } );
    }
    case 9: {
        FixedDecimal format{ digits, width % 11 };
        return Accepts( [&] { ReadFormattedLongDouble( in, format ); } );
    }
    case 10: {
        FloatingDecimal format{ 1 + digits % 3, width % 11, 1 + width % 4 };
        return Accepts( [&] { ReadFormattedLongDouble( in, format ); } );
    }
    case 11:
        return ReadExact<IP6Address>(
            in, []( OutStream& o, IP6Address const& v ) { o << v; },
            []( InStream& i ) {
                IP6Address v;
                i >> v;
                return v;
            } );
    case 12:
        return ReadExact<IP6PortAddress>(
            in, []( OutStream& o, IP6PortAddress const& v ) { o << v; },
            []( InStream& i ) {
                IP6PortAddress v;
                i >> v;
                return v;
            } );
    case 13: {
        IP6Format format{ ( width & 1 ) != 0, ( width & 2 ) != 0, ( width & 4 ) != 0,
                          ( width & 8 ) != 0 };
        return ReadExact<IP6Address>(
            in, [&]( OutStream& o, IP6Address const& v ) { WriteFormatted( o, format, v ); },
            [&]( InStream& i ) {
                IP6Address v;
                ReadFormatted( i, format, v );
                return v;
            } );
    }
    case 14:
        return Accepts( [&] { in >> LineBreak(); } );
    default:
        return Accepts( [&] { in.ReadTrailingVersionLine(); } );
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    // Pairs of (field kind, width) choices, then the stream itself.
    FuzzInput input( data, size );
    std::string choices = input.Piece( 64 );
    std::istringstream stream( input.Rest() );
    std::unique_ptr<InStreamFromIStream> in;
    if ( !Accepts( [&] { in = std::make_unique<InStreamFromIStream>( stream ); } ) ) {
        return 0;
    }
    for ( size_t i = 0; i + 1 < choices.size(); i += 2 ) {
        if ( !ReadField( *in, uint8_t( choices[i] ), uint8_t( choices[i + 1] ) ) ) {
            break;
        }
    }
    return 0;
}
