// AbsoluteTimeProto.cpp - conversions between AbsoluteTime and its protobuf message.

#include "Runtime/AbsoluteTimeProto.h"

#include "Protobuf/AbsoluteTime.pb.h"

std::unique_ptr<AbsoluteTimeProto> ToAbsoluteTimeProto( AbsoluteTime const& time ) {
    auto proto = std::make_unique<AbsoluteTimeProto>();
    // Division rather than multiplication by 1000: 0.7 s gives 699.9999999999999, which readers
    // of existing messages expect.
    proto->set_epoch_millis( ( time - AbsoluteTimeEpoch() ).Seconds() / 0.001 );
    return proto;
}

AbsoluteTime FromAbsoluteTimeProto( AbsoluteTimeProto const& proto ) {
    if ( !proto.has_epoch_millis() ) {
        return AbsoluteTimeEpoch();
    }
    return AbsoluteTimeEpoch() + TimeDifference( 0.001 * proto.epoch_millis() );
}
