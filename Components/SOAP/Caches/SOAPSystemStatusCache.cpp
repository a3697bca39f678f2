// SOAPSystemStatusCache.cpp - the in-memory table of agent statuses.

#include "SOAP/Caches/SOAPSystemStatusCache.h"

#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Messages/RingMessages.h"
#include "Runtime/Clock.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/ThreadModel.h"

SOAPSystemStatusCache::SOAPSystemStatusCache( ThreadModel& threadModel, Clock& clock )
    : m_clock( clock ), m_lock( threadModel.NewReadWriteLock() ) {}

SOAPSystemStatusCache::~SOAPSystemStatusCache() = default;

void SOAPSystemStatusCache::Update( LastReportMessage const& report ) {
    ClientStatus status = MakeClientStatus( report );
    std::string name = std::move( status.hostName );
    status.hostName.clear();
    ToLowerASCII( name );
    std::size_t size = 0;
    {
        WriteLock const lock = LockForWriting( *m_lock );
        m_statusMap.insert_or_assign( std::move( name ), std::move( status ) );
        size = m_statusMap.size();
    }
    KORVEL_LOG( 90, "SOAPSystemStatusCache - Cache updated.  Current size: " << size );
}

std::vector<ClientStatus> SOAPSystemStatusCache::GetClientStatusVector( unsigned days ) const {
    AbsoluteTime const now = m_clock.Now();
    double const window = days * 86400.0;
    std::vector<ClientStatus> result;
    std::size_t total = 0;
    {
        ReadLock const lock = LockForReading( *m_lock );
        total = m_statusMap.size();
        result.reserve( total );
        for ( auto const& [name, row] : m_statusMap ) {
            double const age = now.Seconds() - row.lastRegistration.Seconds();
            // A time that is not a number passes neither test.
            if ( !( row.lastRegistration > now ) && !( window > age ) ) {
                continue;
            }
            result.push_back( row );
            result.back().hostName = name;
        }
    }
    KORVEL_LOG( 90, "SOAPSystemStatusCache - Fetched client status vector of size: "
                        << result.size() << " out of " << static_cast<std::uint32_t>( total ) );
    return result;
}

std::size_t SOAPSystemStatusCache::Size() const {
    ReadLock const lock = LockForReading( *m_lock );
    return m_statusMap.size();
}
