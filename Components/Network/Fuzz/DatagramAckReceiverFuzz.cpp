// DatagramAckReceiverFuzz.cpp - fuzz target of the receiver of size acknowledgements. The first
// octet cuts the input after the second into pieces of that many bytes (0: one byte each); after
// each piece the sending side takes up to (second octet mod 4) acknowledgements. What it takes
// must be the input's 2-byte big-endian values in order, and the receiver must cut the peer off
// exactly when more than its queue's bound would be waiting.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Network/DatagramFraming.h"
#include "Network/Tests/NullEndpoint.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"

namespace {

void Require( bool condition ) {
    if ( !condition ) {
        __builtin_trap();
    }
}

// The receiver beside a model of it: how many values have arrived, been taken and are queued.
class Checker {
public:
    explicit Checker( std::uint8_t const* values )
        : m_values( values ), m_receiver( m_clock, m_threadModel ) {}

    // Feeds the values from one offset to another; false once the receiver has cut the peer off.
    bool Feed( std::size_t from, std::size_t to ) {
        int const result = m_receiver.Receive(
            Range<std::uint8_t const*>( m_values + from, m_values + to ), m_endpoint, nullptr );
        bool flooded = false;
        for ( ; m_arrived < to / 2 && !flooded; ++m_arrived ) {
            if ( m_queued == DatagramAckReceiver::MAX_QUEUED_ACKS ) {
                flooded = true;
                break;
            }
            ++m_queued;
        }
        Require( result == ( flooded ? 1 : 0 ) );
        Require( m_receiver.IsClosedForTesting() == flooded );
        return !flooded;
    }

    void Take( unsigned count ) {
        for ( unsigned i = 0; i < count; ++i ) {
            Potential<unsigned short> const ack = m_receiver.WaitForAck( TimeDifference( 0 ) );
            Require( ack.Exists() == ( m_queued > 0 ) );
            if ( !ack.Exists() ) {
                return;
            }
            std::size_t const at = 2 * m_taken++;
            Require( ack.Get() == ( ( m_values[at] << 8 ) | m_values[at + 1] ) );
            --m_queued;
        }
    }

    // The end of the connection closes the receiver; what was queued is still handed out.
    void End() {
        Require( m_receiver.Receive( Range<std::uint8_t const*>(), m_endpoint, nullptr ) == 1 );
        Require( m_receiver.IsClosedForTesting() );
        Take( unsigned( m_queued ) + 1 );
    }

private:
    std::uint8_t const* m_values;
    Posix::ThreadModel m_threadModel;
    SimulatedClock m_clock;
    NullEndpoint m_endpoint;
    DatagramAckReceiver m_receiver;
    std::size_t m_arrived = 0;
    std::size_t m_taken = 0;
    std::size_t m_queued = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    if ( size < 2 ) {
        return 0;
    }
    std::size_t const piece = data[0] == 0 ? 1 : data[0];
    unsigned const takes = data[1] % 4;
    std::uint8_t const* const values = data + 2;
    std::size_t const count = size - 2;
    Checker checker( values );
    for ( std::size_t at = 0; at < count; at += piece ) {
        std::size_t const end = at + piece < count ? at + piece : count;
        if ( !checker.Feed( at, end ) ) {
            break;
        }
        checker.Take( takes );
    }
    checker.End();
    return 0;
}
