// ScriptChildFrameFuzz.cpp - script-child pipe frames as a misbehaving child may write them:
// every input reads as whole requests followed by one failure, never a crash or a huge
// allocation, and an accepted request is acknowledged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Client/Sensors/ScriptChild.h"
#include "Protobuf/ScriptChild.pb.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/Pipe.h"
#include "Runtime/StopEvent.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    // What fits in a pipe without a reader running alongside.
    if ( size > 32768 ) {
        return 0;
    }
    CStandardClock clock;
    StopEvent stop;
    auto in = Posix::CreatePipe();
    auto out = Posix::CreatePipe();
    Unix::ChildProcessSource source( clock, in->TakeRead() );
    Unix::ChildProcessSink feeder( clock, in->TakeWrite() );
    Unix::ChildProcessSource acknowledgements( clock, out->TakeRead() );
    Unix::ChildProcessSink sink( clock, out->TakeWrite() );
    feeder.WriteAndEnd( Range<unsigned char const*>( data, data + size ), TimeDifference( 5 ),
                        stop );

    ScriptChildChannel channel( source, sink, clock, stop );
    for ( int i = 0; i < 64; ++i ) {
        ScriptChildProto::Request request;
        ScriptChildChannel::Result const result =
            channel.ReceiveRequest( request, TimeDifference( 1 ) );
        if ( result == ScriptChildChannel::Result::Success ) {
            ScriptChildProto::Response ack;
            ScriptChildChannel reader( acknowledgements, sink, clock, stop );
            if ( reader.Read( ack, clock.NowMonotonic() + TimeDifference( 1 ) ) !=
                     ScriptChildChannel::Result::Success ||
                 ack.sequence() != request.sequence() ) {
                std::abort();
            }
            continue;
        }
        if ( result == ScriptChildChannel::Result::BadAcknowledgement ) {
            std::abort();
        }
        break;
    }
    return 0;
}
