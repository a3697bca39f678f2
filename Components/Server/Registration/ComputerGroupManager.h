// ComputerGroupManager.h - the signed computer groups of the registration service; it holds none
// until the values-and-settings loader signs them.

#pragma once

#include <string>

class Clock;
class IP6Address;
class ServerDiagnosticData;
class ThreadModel;

// Holds no groups yet: no computer needs updated groups and there is nothing to report.
class ComputerGroupManager {
public:
    ComputerGroupManager( Clock&, ThreadModel& ) {}

    ComputerGroupManager( ComputerGroupManager const& ) = delete;
    ComputerGroupManager& operator=( ComputerGroupManager const& ) = delete;

    bool ComputerNeedsUpdatedGroups( IP6Address const&, std::string const& ) { return false; }

    void GetDiagnostics( ServerDiagnosticData& ) {}
};
