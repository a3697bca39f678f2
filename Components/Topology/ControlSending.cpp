// ControlSending.cpp - the door of control messages to the peer queue.

#include "Topology/ControlSending.h"

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"

void PeerControlDoor::DoSendControl( Range<std::uint8_t const*> datagram,
                                     bool /*unused*/,
                                     bool* dropped,
                                     bool backward ) {
    if ( dropped != nullptr ) {
        *dropped = false;
    }
    TheActivityCounters().Increment( ActivityCounters::ControlSendAttempts );
    if ( m_config.GetAddressCount() < 2 ) {
        KORVEL_LOG( 40, "TPM: No peers available!  Control message may be DROPPED." << std::endl );
        TheActivityCounters().Increment( ActivityCounters::ControlSendFailures );
        if ( dropped != nullptr ) {
            *dropped = true;
        }
        return;
    }
    try {
        m_queue( datagram, backward );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception from TPM::SendToPeer! Control message may be DROPPED. "
                           << WhatOfCaughtException() << std::endl );
        TheActivityCounters().Increment( ActivityCounters::ControlSendFailures );
        if ( dropped != nullptr ) {
            *dropped = true;
        }
    }
}
