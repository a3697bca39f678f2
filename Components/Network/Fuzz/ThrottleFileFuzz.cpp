// ThrottleFileFuzz.cpp - any bytes as a throttle file: read into a table, loaded, and every
// subnet's own address looked up.

#include <algorithm>
#include <sstream>
#include <string>

#include "FuzzReplay/FuzzCheck.h"
#include "Network/SubnetThrottles.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

// The same address as a dual-stack listener reports it.
SocketAddress MappedForm( SocketAddress const& ip4 ) {
    IP6Address const ip6 = GetIP6PortAddress( ip4 ).Address();
    return Posix::MakeIP6SocketAddress( ip6.Group( 0 ), ip6.Group( 1 ), ip6.Group( 2 ),
                                        ip6.Group( 3 ), ip6.Group( 4 ), ip6.Group( 5 ),
                                        ip6.Group( 6 ), ip6.Group( 7 ), 80 );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    std::string const text( reinterpret_cast<char const*>( data ), size );
    std::size_t const lines = size == 0 ? 0 : std::count( text.begin(), text.end(), '\n' ) + 1;
    SetDynamicLogThreshold( 30 );  // the line failures at 20
    FuzzLog log;
    ManualStopInterface stop;

    // Bad lines are refused one by one; nothing escapes the reader.
    std::istringstream input( text );
    std::vector<SubnetThrottles::Throttle> const table =
        SubnetThrottles::ReadThrottles( input, "fuzz", stop );
    FUZZ_CHECK( !table.empty() && table[0].subnets.empty() );
    FUZZ_CHECK( table[0].bytesPerSecond == 0 && table[0].bufferedTimeLimit == 0 );
    FUZZ_CHECK( log.Statements().size() <= lines );
    for ( std::string const& statement : log.Statements() ) {
        FUZZ_CHECK( statement.rfind( "Failed to load part of subnet list fuzz. ", 0 ) == 0 );
        FUZZ_CHECK( statement.find( " on line " ) != std::string::npos );
    }

    static Posix::ThreadModel threadModel;
    CStandardClock clock;
    SubnetThrottles throttles( clock, threadModel, 1000, 10, 10, 10, 20 );
    std::istringstream again( text );
    throttles.LoadThrottleSubnets( again, "fuzz", stop );
    FUZZ_CHECK( throttles.GetThrottleCount() == table.size() );

    // A subnet written without host bits holds its own address, so that address belongs to its
    // throttle or to an earlier one; the mapped form gives the same answer.
    unsigned checked = 0;
    for ( std::size_t i = 1; i < table.size() && checked < 64; ++i ) {
        for ( auto const& [address, mask] : table[i].subnets ) {
            FUZZ_CHECK( address.Family().FamilyCode() == Posix::IP4AddressFamily().FamilyCode() );
            FUZZ_CHECK( mask != 0 );
            SocketAddress masked = address;
            MaskAddress( masked, mask, 0 );
            if ( !( masked == address ) || ++checked > 64 ) {
                continue;
            }
            unsigned const index = throttles.GetThrottleIndex( address );
            FUZZ_CHECK( index >= 1 && index <= i );
            FUZZ_CHECK( throttles.GetThrottleIndex( MappedForm( address ) ) == index );
        }
    }
    return 0;
}
