// Eventually.h - polling for a condition that another thread makes true.

#pragma once

#include <chrono>
#include <thread>

// Whether the condition holds within the limit, checked every 10 ms.
template <typename Condition>
bool Eventually( Condition condition,
                 std::chrono::milliseconds limit = std::chrono::milliseconds( 20000 ) ) {
    constexpr std::chrono::milliseconds kPause( 10 );
    for ( auto waited = std::chrono::milliseconds( 0 ); waited < limit; waited += kPause ) {
        if ( condition() ) {
            return true;
        }
        std::this_thread::sleep_for( kPause );
    }
    return false;
}
