// DatabaseEpoch.h - what the agent does when the server's database epoch differs from the one
// it stored: the running client asks for a reset, the next configuration starts afresh.

#pragma once

#include <string>

class AppConfig;
class NetworkTunables;
class StopInterface;

// What an epoch reset needs of the rest of the run; the run wires these to its node collection
// and string reporter, tests to fakes.
class EpochResetServices {
public:
    virtual ~EpochResetServices() = default;
    // Makes and stores a new computer id and adds its node.
    virtual void NewComputerId() = 0;
    // Makes the string reporter report every string again.
    virtual void ResetStringEpoch() = 0;
    virtual void LoadNodeState() = 0;
};

// The running client's check: when the server's epoch override differs from the stored epoch,
// logs and requests stop on runStop; the stored epoch is left for the next configuration.
// True when it requested stop.
bool RequestResetOnEpochChange( AppConfig const& settings,
                                NetworkTunables const& config,
                                StopInterface& runStop );

// The configuration's step: on a changed epoch stores it, makes a new computer id, resets the
// string epoch, deletes the node state and empties the download folder (only inside the agent's
// folder); otherwise loads the node state. True when the epoch changed.
bool ApplyDatabaseEpoch( AppConfig& settings,
                         NetworkTunables const& config,
                         std::string const& nodeStatePath,
                         std::string const& downloadFolder,
                         std::string const& agentFolder,
                         EpochResetServices& services );
