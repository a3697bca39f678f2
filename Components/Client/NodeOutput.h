// NodeOutput.h - what the node processing sends to its next peer only: keep-alives, and signed
// actions relayed with the block they came with.

#pragma once

#include <utility>

class AuthenticatedBlock;
class ActionMessageClear;
class ActionMessageSigned;
class ControlMessageDoor;
class KeepAliveMessage;
class NetworkConfig;

// Logs each message and hands it to the door for the chain of peers, never as a report. Used on
// the schedule's thread.
class NodeOutput {
public:
    NodeOutput( ControlMessageDoor& door, NetworkConfig const& config )
        : m_door( door ), m_config( config ) {}

    void SendControlToPeerOnly( KeepAliveMessage const& message, bool& dropped, bool backward );
    // The clear part as it is now (its time-to-live perhaps lowered) and the block unchanged.
    void SendControlBlockToPeerOnly( std::pair<ActionMessageClear, ActionMessageSigned> const& pair,
                                     AuthenticatedBlock const& block,
                                     bool& dropped,
                                     bool backward );

private:
    ControlMessageDoor& m_door;
    NetworkConfig const& m_config;
};
