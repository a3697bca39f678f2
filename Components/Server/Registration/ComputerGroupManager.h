// ComputerGroupManager.h - the signed computer groups of the registration service; it holds none
// until the values-and-settings loader signs them.

#pragma once

#include <set>
#include <string>
#include <vector>

#include "Server/Registration/RegistrationSupport.h"

class Clock;
class IP6Address;
class ServerDiagnosticData;
class ThreadModel;

// Holds no groups yet: no computer needs updated groups, belongs to none and there is nothing to
// report or remove.
class ComputerGroupManager {
public:
    ComputerGroupManager( Clock&, ThreadModel& ) {}

    ComputerGroupManager( ComputerGroupManager const& ) = delete;
    ComputerGroupManager& operator=( ComputerGroupManager const& ) = delete;

    bool ComputerNeedsUpdatedGroups( IP6Address const&, std::string const& ) { return false; }

    // Drops every group whose id the set lacks.
    void RemoveGroupsNotInSet( std::set<unsigned> const& ) {}

    // The signed event-value blocks of the groups the computer belongs to.
    std::vector<KeptSignedBlock> GetEventValuesForComputer( IP6Address const&, std::string const& ) {
        return {};
    }

    void GetDiagnostics( ServerDiagnosticData& ) {}
};
