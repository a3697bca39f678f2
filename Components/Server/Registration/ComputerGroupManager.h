// ComputerGroupManager.h - the signed computer groups of the registration service, and the
// manager that keeps them for the replies to agents and hubs.

#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Owned.h"
#include "Runtime/AbsoluteTime.h"
#include "Server/Registration/RegistrationSupport.h"

class Clock;
class IP6Address;
class Mutex;
class ServerDiagnosticData;
class ThreadModel;

// One computer group as it was signed: the group message's block, valid until the expiration,
// and the block of each entry by entry id. A value: copies share nothing.
class SignedComputerGroup {
public:
    SignedComputerGroup() = default;

    SignedComputerGroup( unsigned id,
                         AbsoluteTime expiration,
                         KeptSignedBlock const& groupBlock,
                         std::map<unsigned, KeptSignedBlock> const& entryBlocks )
        : m_id( id ),
          m_expiration( expiration ),
          m_groupBlock( groupBlock ),
          m_entryBlocks( entryBlocks ) {}

    unsigned GetId() const { return m_id; }

    // Until when the signed group message is valid.
    AbsoluteTime GetExpiration() const { return m_expiration; }

    KeptSignedBlock const& GetGroupBlock() const { return m_groupBlock; }

    // In ascending entry id.
    std::map<unsigned, KeptSignedBlock> const& GetEntryBlocks() const { return m_entryBlocks; }

private:
    unsigned m_id = 0;
    AbsoluteTime m_expiration;
    KeptSignedBlock m_groupBlock;
    std::map<unsigned, KeptSignedBlock> m_entryBlocks;
};

// Keeps the signed groups by id; callable from any thread. Membership is not known yet: no
// computer needs updated groups or belongs to any group.
class ComputerGroupManager {
public:
    ComputerGroupManager( Clock&, ThreadModel& threadModel );
    ~ComputerGroupManager();

    ComputerGroupManager( ComputerGroupManager const& ) = delete;
    ComputerGroupManager& operator=( ComputerGroupManager const& ) = delete;

    bool ComputerNeedsUpdatedGroups( IP6Address const&, std::string const& ) { return false; }

    // Stores the group, replacing the one of the same id.
    void CacheGroup( SignedComputerGroup const& group );

    // Drops every group whose id the set lacks.
    void RemoveGroupsNotInSet( std::set<unsigned> const& ids );

    // A copy of every group, in ascending id, taken under the lock so that callers send from it
    // without holding anything.
    std::vector<SignedComputerGroup> GetAllGroups() const;

    // The signed event-value blocks of the groups the computer belongs to.
    std::vector<KeptSignedBlock> GetEventValuesForComputer( IP6Address const&, std::string const& ) {
        return {};
    }

    void GetDiagnostics( ServerDiagnosticData& ) {}

private:
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    std::map<unsigned, SignedComputerGroup> m_groups;
};
