// ThreadGroup.cpp - groups of joinable threads that are started on demand and reaped lazily.

#include "Runtime/ThreadGroup.h"

#include "Foundation/Exceptions.h"
#include "Runtime/ThreadModel.h"

namespace {

// Finished members are reaped once per this many creations.
constexpr std::uint32_t kReapEvery = 16;

}  // namespace

ThreadGroupThread::ThreadGroupThread( ThreadModel const& threadModel,
                                      std::function<void()> function )
    : m_function( std::move( function ) ), m_thread( threadModel.NewThread( [this] { Run(); } ) ) {}

ThreadGroupThread::~ThreadGroupThread() {
    m_thread.Reset();
}

void ThreadGroupThread::Run() {
    struct MarkFinishing {
        ~MarkFinishing() { state.store( 1 ); }

        std::atomic<std::uint32_t>& state;
    } mark{ m_state };

    m_function();
}

bool ThreadGroupThread::Finishing() const {
    return m_state.load() == 1;
}

ThreadGroup::ThreadGroup( ThreadModel const& threadModel ) : m_threadModel( threadModel ) {}

ThreadGroup::~ThreadGroup() {
    Join();
}

void ThreadGroup::CreateThread( std::function<void()> function ) {
    m_threads.emplace_back( new ThreadGroupThread( m_threadModel, std::move( function ) ) );
    if ( ++m_created % kReapEvery == 0 ) {
        JoinFinishing();
    }
}

void ThreadGroup::JoinFinishing() {
    m_threads.remove_if( []( auto const& member ) { return member->Finishing(); } );
}

void ThreadGroup::Join() {
    while ( !m_threads.empty() ) {
        m_threads.pop_front();
    }
}

NamedThreadGroup::NamedThreadGroup( ThreadModel const& threadModel )
    : m_threadModel( threadModel ) {}

NamedThreadGroup::~NamedThreadGroup() {
    Join();
}

bool NamedThreadGroup::HasRunningThread( std::string const& name ) const {
    auto const found = m_threads.find( name );
    return found != m_threads.end() && !found->second->Finishing();
}

void NamedThreadGroup::CreateThread( std::function<void()> function, std::string const& name ) {
    if ( HasRunningThread( name ) ) {
        throw DetailedException( "Cannot create thread with already existing ID " + name );
    }
    m_threads.erase( name );
    m_threads.emplace(
        name, std::make_shared<ThreadGroupThread>( m_threadModel, std::move( function ) ) );
    if ( ++m_created % kReapEvery == 0 ) {
        JoinFinishing();
    }
}

void NamedThreadGroup::JoinFinishing() {
    std::erase_if( m_threads, []( auto const& entry ) { return entry.second->Finishing(); } );
}

void NamedThreadGroup::Join() {
    m_threads.clear();
}
