// ActionRecordFuzz.cpp - action records read from the action manager's state text: any bytes
// end (however large the counts they claim), and a record that was read survives a round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Client/ActionEvaluationData.h"
#include "Foundation/Assertions.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    std::istringstream in( std::string( reinterpret_cast<char const*>( data ), size ) );
    ActionEvaluationData record;
    bool read = false;
    try {
        in >> record;
        read = static_cast<bool>( in );
    } catch ( ... ) {
        // Options that do not parse fail the record; nothing else is asked of them.
    }
    if ( read ) {
        std::ostringstream out;
        out << record;
        std::istringstream again( out.str() );
        ActionEvaluationData copy;
        again >> copy;
        if ( !again || copy.id != record.id || copy.commandLine != record.commandLine ||
             copy.files != record.files || copy.retrySeconds != record.retrySeconds ||
             copy.commandTimeout != record.commandTimeout ) {
            std::abort();
        }
    }
    return 0;
}
