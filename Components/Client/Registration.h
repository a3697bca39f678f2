// Registration.h - the main child's registration with its server: two exchanges, the failures
// that end a run, and the back-off before the next run.

#pragma once

#include <map>
#include <optional>
#include <string>

#include "Foundation/Exceptions.h"

class AppConfig;
class NetworkTunables;
class Pseudorandomizer;
class RegistrationBackoff;
class StopInterface;

// The failures of a registration exchange.
class NetConfigResetRequired : public BasicException {};

class NetConfigBadVersion : public BasicException {};

class NetConfigTimeOut : public BasicException {};

// What registration needs of the rest of the run; the real run wires these to its handlers,
// settings applier and server-name backups, tests to fakes.
class RegistrationServices {
public:
    virtual ~RegistrationServices() = default;
    // One exchange with the server; throws the failures above or any other exception.
    virtual void DownloadNetConfig() = 0;
    // The server-name script received in the last exchange; empty when none.
    virtual std::string GetServerNameScript() = 0;
    // Applies the client settings and refreshes what depends on them.
    virtual void ApplySettings() = 0;
    virtual void WaitStartupDelay() = 0;
    virtual unsigned GetDatabaseEpochHash() = 0;
    // Clears the server-name failures, records and backs up the good server name, migrates the
    // protected queries.
    virtual void OnRegistered() = 0;
    // Whether the server reported that another computer uses this computer id; clears it.
    virtual bool TakeComputerIdCollision() = 0;
    // Waits on the process's stop event, so that a stop request cuts the wait short.
    virtual void WaitOnProcessStop( unsigned seconds ) = 0;
};

// Registers twice (again at once while the database epoch changes between the two). On a failure
// it logs, records a failure for the server name, requests
// stop on runStop and waits out the back-off. True when registration succeeded.
bool Register( RegistrationServices& services,
               AppConfig& settings,
               NetworkTunables& tunables,
               StopInterface& runStop,
               std::string const& serverName,
               std::map<std::string, unsigned>& serverNameFailureCount,
               unsigned backoffBase,
               Pseudorandomizer& random,
               std::optional<unsigned> debugMaxRetrySeconds );
