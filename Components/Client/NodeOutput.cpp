// NodeOutput.cpp - keep-alives and signed actions sent to the next peer only.

#include "Client/NodeOutput.h"

#include "Client/Questions/MessageLogLines.h"
#include "Foundation/LogStream.h"
#include "Messages/ActionMessage.h"
#include "Messages/RingMessages.h"
#include "Topology/ControlSending.h"

void NodeOutput::SendControlToPeerOnly( KeepAliveMessage const& message,
                                        bool& dropped,
                                        bool backward ) {
    KORVEL_LOG( 40, "Sending control TO PEER ONLY" << message << std::endl );
    SendControl( m_door, m_config, HypothesisProtocol_1(), IntendedForClientControl(), message,
                 true, &dropped, backward );
}

void NodeOutput::SendControlBlockToPeerOnly(
    std::pair<ActionMessageClear, ActionMessageSigned> const& pair,
    AuthenticatedBlock const& block,
    bool& dropped,
    bool backward ) {
    KORVEL_LOG( 40, "Sending authenticated block to control address to peer only" << std::endl );
    HypothesisProtocol_1 const protocol;
    SignedPairRelay<ActionMessageClear> const relay(
        LabeledField<HypothesisProtocol_1, ActionMessageClear>{ IntendedForClientControl(),
                                                                protocol, pair.first },
        DataReferenceWrapper<AuthenticatedBlock const>{ block } );
    SendControl( m_door, m_config, IntendedForVerificationFromServer(), relay, true, &dropped,
                 backward );
}
