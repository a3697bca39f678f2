// ComputerGroupManager.cpp - the signed computer groups kept by id.

#include "Server/Registration/ComputerGroupManager.h"

#include "Runtime/Mutex.h"
#include "Runtime/ThreadModel.h"

ComputerGroupManager::ComputerGroupManager( Clock&, ThreadModel& threadModel )
    : m_mutex( threadModel.NewMutex( false ) ) {}

ComputerGroupManager::~ComputerGroupManager() = default;

void ComputerGroupManager::CacheGroup( SignedComputerGroup const& group ) {
    MutexLock const lock = LockMutex( *m_mutex );
    m_groups.insert_or_assign( group.GetId(), group );
}

void ComputerGroupManager::RemoveGroupsNotInSet( std::set<unsigned> const& ids ) {
    MutexLock const lock = LockMutex( *m_mutex );
    std::erase_if( m_groups, [&ids]( auto const& entry ) { return ids.count( entry.first ) == 0; } );
}

std::vector<SignedComputerGroup> ComputerGroupManager::GetAllGroups() const {
    MutexLock const lock = LockMutex( *m_mutex );
    std::vector<SignedComputerGroup> groups;
    groups.reserve( m_groups.size() );
    for ( auto const& entry : m_groups ) {
        groups.push_back( entry.second );
    }
    return groups;
}
