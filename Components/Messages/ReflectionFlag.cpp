// ReflectionFlag.cpp - the texts of the reflection flags.

#include "Messages/ReflectionFlag.h"

ReflectionFlag::ReflectionFlag( std::uint32_t value ) : m_value( value ) {
    if ( SendNone() ) {
        m_sendState = "None";
    } else if ( SendBackwardOnly() ) {
        m_sendState = "Backward Only";
    } else if ( SendForwardOnly() ) {
        m_sendState = "Forward Only";
    }
    if ( RecvNone() ) {
        m_receiveState = "None";
    } else if ( RecvBackwardOnly() ) {
        m_receiveState = "Previous Only";
    } else if ( RecvForwardOnly() ) {
        m_receiveState = "Next Only";
    }
    if ( LeaderFlag() ) {
        m_status = "Leader";
    }

    struct Word {
        bool set;
        char const* text;
    };

    for ( Word const& word :
          { Word{ BlockedFlag(), "Blocked" }, Word{ SlowLinkAhead(), "Slow Link Ahead" },
            Word{ SlowLinkBehind(), "Slow Link Behind" } } ) {
        if ( word.set ) {
            if ( !m_status.empty() ) {
                m_status += ", ";
            }
            m_status += word.text;
        }
    }
}
