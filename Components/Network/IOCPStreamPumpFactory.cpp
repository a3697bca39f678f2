// IOCPStreamPumpFactory.cpp - the pool of engine pumps.

#include "Network/IOCPStreamPumpFactory.h"

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"

namespace {

Owned<IOCPStreamPump*, DisposeByDeleting> Held( IOCPStreamPump* pump ) {
    return Owned<IOCPStreamPump*, DisposeByDeleting>( pump );
}

}  // namespace

IOCPStreamPumpFactory::IOCPStreamPumpFactory( Network& network,
                                              ThreadModel& threadModel,
                                              Clock& clock,
                                              unsigned retryCount,
                                              unsigned )
    : m_network( network ),
      m_clock( clock ),
      m_poolLock( threadModel.NewReadWriteLock() ),
      m_retryCount( retryCount ),
      m_resetCount( 5 ),
      m_stopWaitSeconds( 30.0 ) {}

IOCPStreamPumpFactory::~IOCPStreamPumpFactory() {
    Drain( m_free );
    Drain( m_handedOut );
    for ( IOCPStreamPump* pump : m_pool ) {
        delete pump;
    }
}

void IOCPStreamPumpFactory::Drain( PumpList& list ) {
    while ( list.Pop().Release() != nullptr ) {
    }
}

IOCPStreamPump* IOCPStreamPumpFactory::NewPump() {
    StreamPump* const made = m_network.NewStreamPump();
    auto* const newPump = dynamic_cast<IOCPStreamPump*>( made );
    if ( newPump == nullptr ) {
        delete made;
    }
    // clang-format off
    KORVEL_ASSERT( newPump != NULL );
    // clang-format on
    return newPump;
}

void IOCPStreamPumpFactory::Init() {
    WriteLock const lock = LockForWriting( *m_poolLock );
    for ( int i = 0; i < 5; ++i ) {
        IOCPStreamPump* const pump = NewPump();
        m_pool.push_back( pump );
        m_free.Push( Held( pump ) );
    }
}

void IOCPStreamPumpFactory::HandOut( IOCPStreamPump* pump ) {
    pump->SetStartPendingFlag( true );
    m_handedOut.Push( Held( pump ) );
}

void IOCPStreamPumpFactory::Scavenge( unsigned batch ) {
    MonotonicTime const now = m_clock.NowMonotonic();
    for ( unsigned i = 0; i < batch; ++i ) {
        IOCPStreamPump* const pump = m_handedOut.Pop().Release();
        if ( pump == nullptr ) {
            return;
        }
        if ( pump->IsStoppedFlag() ) {
            m_free.Push( Held( pump ) );
            continue;
        }
        try {
            if ( pump->IsInactive( now ) ) {
                pump->InitiateStop();
            }
        } catch ( ... ) {
            KORVEL_LOG( 10, "Exception from pump stop: " << WhatOfCaughtException() );
        }
        m_handedOut.Push( Held( pump ) );
    }
}

IOCPStreamPump* IOCPStreamPumpFactory::TakeFree() {
    Scavenge( std::min<unsigned>( kScavengeBatch, m_handedOut.Count() ) );
    IOCPStreamPump* pump = m_free.Pop().Release();
    for ( unsigned i = 0; pump == nullptr && i < m_retryCount; ++i ) {
        pump = m_free.Pop().Release();
        if ( pump == nullptr ) {
            m_clock.SleepFor( TimeDifference( 0.001 ) );
        }
    }
    if ( pump != nullptr ) {
        HandOut( pump );
    }
    return pump;
}

StreamPump* IOCPStreamPumpFactory::FastGetStreamPump() {
    ReadLock const lock = LockForReading( *m_poolLock );
    return TakeFree();
}

StreamPump* IOCPStreamPumpFactory::GetStreamPump() {
    WriteLock lock;
    {
        ReadLock const read = LockForReading( *m_poolLock );
        if ( IOCPStreamPump* const pump = TakeFree() ) {
            return pump;
        }
    }
    IOCPStreamPump* const pump = NewPump();
    lock = LockForWriting( *m_poolLock );
    m_pool.push_back( pump );
    HandOut( pump );
    return pump;
}

unsigned IOCPStreamPumpFactory::GetConnectionCount() {
    ReadLock const lock = LockForReading( *m_poolLock );
    Scavenge( std::min<unsigned>( kScavengeBatch, m_handedOut.Count() ) );
    return m_handedOut.Count();
}

unsigned IOCPStreamPumpFactory::FastGetConnectionCount() {
    ReadLock const lock = LockForReading( *m_poolLock );
    unsigned const free = m_free.Count();
    return unsigned( m_pool.size() ) > free ? unsigned( m_pool.size() ) - free : 0;
}

StreamPump* IOCPStreamPumpFactory::GetStreamPumpByAddress( SocketAddress& address, bool ) {
    ReadLock const lock = LockForReading( *m_poolLock );
    for ( IOCPStreamPump* pump : m_pool ) {
        if ( pump->GetClientAddress() == address ) {
            return pump;
        }
    }
    return nullptr;
}

std::map<SocketAddress, unsigned> IOCPStreamPumpFactory::GetHubConnectionCounts() {
    std::map<SocketAddress, unsigned> counts;
    ReadLock const lock = LockForReading( *m_poolLock );
    for ( IOCPStreamPump* pump : m_pool ) {
        if ( pump->IsStoppedFlag() ) {
            continue;
        }
        SocketAddress const client = pump->GetClientAddress();
        if ( GetAddressPort( client ) == 0 ) {
            ++counts[client];
        }
    }
    return counts;
}

void IOCPStreamPumpFactory::CleanInactiveConnections() {
    KORVEL_LOG( 40, "Begin Clean Inactive Connections" );
    {
        ReadLock const lock = LockForReading( *m_poolLock );
        MonotonicTime const now = m_clock.NowMonotonic();
        for ( IOCPStreamPump* pump : m_pool ) {
            try {
                if ( pump->IsInactive( now ) && !pump->IsStoppedFlag() ) {
                    KORVEL_LOG( 10, "Found inactive pump that is not stopped... stop the pump" );
                    pump->InitiateStop();
                }
            } catch ( ... ) {
                KORVEL_LOG( 10, "Exception from pump stop: " << WhatOfCaughtException() );
            }
        }
    }
    KORVEL_LOG( 40, "End Clean Inactive Connections" );
}

void IOCPStreamPumpFactory::GetDiagnostics( ServerDiagnosticData& data ) {
    MonotonicTime const now = m_clock.NowMonotonic();
    unsigned active = 0;
    unsigned stopped = 0;
    unsigned inactive = 0;
    {
        ReadLock const lock = LockForReading( *m_poolLock );
        for ( IOCPStreamPump* pump : m_pool ) {
            if ( pump->IsStoppedFlag() ) {
                ++stopped;
            } else if ( pump->IsInactive( now ) ) {
                ++inactive;
            } else {
                ++active;
            }
        }
    }
    data.AddKeyValue( "Connections Active", active );
    data.AddKeyValue( "Connections Stopped", stopped );
    data.AddKeyValue( "Connections Inactive", inactive );
}

void IOCPStreamPumpFactory::Stop() {
    WriteLock const lock = LockForWriting( *m_poolLock );
    for ( IOCPStreamPump* pump : m_pool ) {
        try {
            pump->InitiateStop();
        } catch ( ... ) {
        }
    }
    MonotonicTime const deadline = m_clock.NowMonotonic() + GetStopWait();
    for ( IOCPStreamPump* pump : m_pool ) {
        if ( !pump->IsStoppedFlag() ) {
            pump->StopBy( deadline );
        }
    }
}

void IOCPStreamPumpFactory::Reset() {
    std::vector<IOCPStreamPump*> old;
    {
        WriteLock const lock = LockForWriting( *m_poolLock );
        Drain( m_free );
        Drain( m_handedOut );
        old.swap( m_pool );
        KORVEL_LOG( 0, "Pumps Deleted" );
        for ( unsigned i = 0; i < m_resetCount; ++i ) {
            IOCPStreamPump* const pump =
                NewPump();
            m_pool.push_back( pump );
            m_free.Push( Held( pump ) );
        }
    }
    KORVEL_LOG( 0, "Deleting " << old.size() << " pumps" );
    for ( IOCPStreamPump* pump : old ) {
        try {
            pump->InitiateStop();
        } catch ( ... ) {
        }
    }
    MonotonicTime const deadline = m_clock.NowMonotonic() + GetStopWait();
    for ( IOCPStreamPump* pump : old ) {
        try {
            pump->StopBy( deadline );
        } catch ( ... ) {
        }
        try {
            delete pump;
        } catch ( ... ) {
        }
    }
}

void IOCPStreamPumpFactory::Clean() {
    m_resetCount = 0;
    try {
        Reset();
    } catch ( ... ) {
    }
    WriteLock const lock = LockForWriting( *m_poolLock );
    for ( IOCPStreamPump* pump : m_pool ) {
        delete pump;
    }
    m_pool.clear();
}

std::size_t IOCPStreamPumpFactory::PoolSizeForTesting() {
    ReadLock const lock = LockForReading( *m_poolLock );
    return m_pool.size();
}
