// ProtocolMultiplexerFuzz.cpp - fuzz target of the protocol multiplexer: the first octet picks
// the piece size (its high bit requires a match), the rest is fed in pieces and then closed.
// Every byte must reach exactly one stream, in order, followed by one end of the stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzReplay/FuzzCheck.h"
#include "Network/MessageEndpoint.h"
#include "Network/NetworkProtocolMultiplexer.h"
#include "Network/Tests/NullEndpoint.h"

namespace {

struct Delivered {
    std::vector<std::uint8_t> bytes;
    int streams = 0;
    int ends = 0;
};

class CollectingStream : public StreamPump::Stream {
public:
    explicit CollectingStream( Delivered& delivered ) : m_delivered( delivered ) {}

    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        FUZZ_CHECK( m_delivered.ends == 0 );
        if ( data.empty() ) {
            ++m_delivered.ends;
            return 1;
        }
        m_delivered.bytes.insert( m_delivered.bytes.end(), data.begin(), data.end() );
        return 0;
    }

private:
    Delivered& m_delivered;
};

// The header tests of TLS, or of the symmetric-cipher pipe (FF FC).
class Recogniser : public ProtocolDescriptor {
public:
    Recogniser( bool tls, Delivered& delivered ) : m_tls( tls ), m_delivered( delivered ) {}

    unsigned RequiredBytes() override { return m_tls ? 3 : 2; }

    bool HeaderMatches( Range<std::uint8_t const*> data ) override {
        FUZZ_CHECK( data.size() >= RequiredBytes() );
        return m_tls ? TLSProtocolDescriptor::MatchesTLSHeader( data )
                     : data.begin()[0] == 0xFF && data.begin()[1] == 0xFC;
    }

    std::shared_ptr<StreamPump::Stream> GetStream( std::shared_ptr<StreamPump::Stream> ) override {
        ++m_delivered.streams;
        return std::make_shared<CollectingStream>( m_delivered );
    }

private:
    bool m_tls;
    Delivered& m_delivered;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    bool const mustFind = ( data[0] & 0x80 ) != 0;
    std::size_t const piece = ( data[0] & 0x7F ) == 0 ? size : ( data[0] & 0x7F );
    Delivered delivered;
    NetworkProtocolMultiplexer multiplexer;
    multiplexer.InstallProtocolDescriptor( std::make_shared<Recogniser>( true, delivered ) );
    multiplexer.InstallProtocolDescriptor( std::make_shared<Recogniser>( false, delivered ) );
    if ( mustFind ) {
        multiplexer.SetMustFindMatchingProtocol();
    }
    std::shared_ptr<StreamPump::Stream> const instance =
        multiplexer.NewStreamFilter( std::make_shared<CollectingStream>( delivered ) );
    NullEndpoint endpoint;
    bool refused = false;
    for ( std::size_t at = 1; at < size && !refused; at += piece ) {
        std::size_t const end = at + piece < size ? at + piece : size;
        refused = !Accepts( [&] {
            FUZZ_CHECK( instance->Receive( Range<std::uint8_t const*>( data + at, data + end ),
                                           endpoint, nullptr ) == 0 );
        } );
    }
    instance->Receive( Range<std::uint8_t const*>(), endpoint, nullptr );

    FUZZ_CHECK( delivered.streams <= 1 );
    std::vector<std::uint8_t> const input( data + 1, data + size );
    if ( refused ) {
        FUZZ_CHECK( mustFind && delivered.bytes.empty() && delivered.ends == 0 );
    } else if ( mustFind && delivered.streams == 0 ) {
        // Nothing matched by the end: the connection is dropped unseen.
        FUZZ_CHECK( delivered.bytes.empty() && delivered.ends == 0 );
    } else {
        FUZZ_CHECK( delivered.bytes == input );
        FUZZ_CHECK( delivered.ends == 1 );
    }
    return 0;
}
