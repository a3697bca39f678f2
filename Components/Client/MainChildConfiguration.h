// MainChildConfiguration.h - the main child's start-up decisions: its listening port beside a
// local server and zone server, the registration back-off, and the reset of the download folder
// when the server's database epoch changes.

#pragma once

#include <optional>
#include <string>

class Pseudorandomizer;

// Where a server and a zone server installed on the same computer keep their settings.
extern char const* const LOCAL_SERVER_SETTINGS_PATH;
extern char const* const LOCAL_ZONE_SERVER_SETTINGS_PATH;

// The ports of the server programs installed on this computer; 0 where there is none.
struct LocalServerPorts {
    unsigned server = 0;
    unsigned zoneServer = 0;
};

// Reads both settings databases that exist, read-only: the agent never migrates, locks or waits
// on another program's database. A database that cannot be read counts as absent.
LocalServerPorts ReadLocalServerPorts( std::string const& serverSettingsPath,
                                       std::string const& zoneServerSettingsPath );

// The port the agent listens on, moved off the ports of a local server and zone server.
unsigned AdjustListenPort( unsigned listenPort, LocalServerPorts const& local );

// The registration back-off of one main child: the base starts at the initial setting and
// doubles at every run that registers, up to the ceiling.
class RegistrationBackoff {
public:
    explicit RegistrationBackoff( unsigned initialSeconds ) : m_next( initialSeconds ) {}

    // The base of this run; the next run's base doubles, up to maxSeconds.
    unsigned StartRun( unsigned maxSeconds );

    // A wait between half and one and a half times the base, at most debugCap when present.
    static unsigned DrawWait( unsigned base,
                              Pseudorandomizer& random,
                              std::optional<unsigned> debugCap );

private:
    unsigned m_next;
};

// Empties the download folder and creates it and its "Cache" folder again. The folder is a free
// setting, so it is deleted only when it lies inside the agent's folder once links are resolved;
// otherwise the refusal is logged and nothing is deleted. Failures are logged; never throws.
void ResetDownloadFolder( std::string const& downloadFolder, std::string const& agentFolder );
