// ControlMessagePusher.h - the interface of the keeper of the control content for agents.

#pragma once

class ClientSettings;
class NetworkConfig;
class StopInterface;

// Rebuilds the control content on demand, hands out the server settings and learns whether this
// server holds the cluster baton.
class ControlMessagePusher {
public:
    virtual ~ControlMessagePusher() = default;

    virtual void PushControlMessages( bool force, StopInterface& stop ) = 0;

    virtual void CopyServerSettings( ClientSettings& settings ) = 0;

    virtual void CheckBaton( NetworkConfig& networkConfig, StopInterface& stop ) = 0;
};
