// SOAPSystemStatusCache.cpp - the in-memory table of agent statuses.

#include "SOAP/Caches/SOAPSystemStatusCache.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <utility>

#include "Config/Posix/OwnerOnlyFile.h"
#include "Foundation/ContainerFormats.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/StringHelpers.h"
#include "Messages/RingMessages.h"
#include "Runtime/Clock.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"

namespace {

// One row of the status file, the host name from the key.
void WriteStatusRow( OutStream& out, std::string const& name, ClientStatus const& row ) {
    out << name;
    WriteFormatted( out, AbsoluteTimeFormat{ TimeDifference( 1.0 ) }, row.lastRegistration );
    for ( std::uint32_t value : { row.computerId, row.serverKeyCrc, row.protocolVersion,
                                  row.registrationCount, row.buildNumber } ) {
        WriteFormattedUIntMax( out, UnsignedDecimal{ 10 }, value );
    }
    out << row.address << row.natAddress;
}

}  // namespace

SOAPSystemStatusCache::SOAPSystemStatusCache( ThreadModel& threadModel, Clock& clock )
    : m_clock( clock ), m_lock( threadModel.NewReadWriteLock() ) {
    m_loaded.exchange( 1 );
}

SOAPSystemStatusCache::SOAPSystemStatusCache( ThreadModel& threadModel,
                                              Clock& clock,
                                              std::string path,
                                              StopInterface& stop )
    : m_clock( clock ),
      m_path( std::move( path ) ),
      m_stop( &stop ),
      m_lock( threadModel.NewReadWriteLock() ) {
    m_loaded.exchange( 1 );
}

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

bool SOAPSystemStatusCache::IsLoaded() const {
    if ( m_loaded.load() != 0 ) {
        return true;
    }
    KORVEL_LOG( 80, "SOAPSystemStatusCache not loaded yet." );
    return false;
}

void SOAPSystemStatusCache::SetMaxRegistrationAge( TimeDifference age ) {
    m_maxRegistrationAge.exchange( static_cast<std::int32_t>( age.Seconds() ) );
}

void SOAPSystemStatusCache::GetDiagnostics( ServerDiagnosticData& data ) const {
    std::map<std::string, ClientStatus> rows;
    {
        ReadLock const lock = LockForReading( *m_lock );
        rows = m_statusMap;
    }
    AbsoluteTime const cutoff =
        m_clock.Now() - TimeDifference( static_cast<double>( m_maxRegistrationAge.load() ) );
    unsigned active = 0;
    for ( auto const& entry : rows ) {
        if ( !( entry.second.lastRegistration < cutoff ) ) {
            ++active;
        }
    }
    data.AddKeyValue( "System Count", active );
}

void SOAPSystemStatusCache::Save() {
    if ( m_path.empty() || ( m_stop != nullptr && m_stop->IsStopped() ) ||
         m_saveInProgress.exchange( 1 ) == 1 ) {
        return;
    }
    KORVEL_LOG( 50, "SOAPSystemStatusCache::Save - Start" );
    std::string const temporary = m_path + ".tmp";
    try {
        std::map<std::string, ClientStatus> rows;
        {
            ReadLock const lock = LockForReading( *m_lock );
            rows = m_statusMap;
        }
        std::ostringstream text;
        {
            OutStreamToOStream out( text, MakeStreamVersion( 2017, 5, 25 ) );
            WriteContainerOpening( out, MultilineContainer(), rows.size() );
            for ( auto const& entry : rows ) {
                WriteStatusRow( out, entry.first, entry.second );
                out.WriteLineBreak();
            }
            WriteContainerClosing( out, MultilineContainer() );
            out.WriteTrailingVersionLine();
            out.RewriteInitialVersionLine();
        }
        // A left-over temporary file or a planted link goes first; the rows then land in a new
        // file of our own that no link can redirect.
        ::unlink( temporary.c_str() );
        Posix::WriteToOwnerOnlyFile( temporary, text.str() );
        std::remove( m_path.c_str() );
        if ( std::rename( temporary.c_str(), m_path.c_str() ) != 0 ) {
            throw DetailedException( "cannot rename " + temporary + " to " + m_path );
        }
    } catch ( ... ) {
        KORVEL_LOG( 50, "SOAPSystemStatusCache save failed: " << WhatOfCaughtException() );
        std::remove( temporary.c_str() );
    }
    KORVEL_LOG( 50, "SOAPSystemStatusCache::Save - End" );
    m_saveInProgress.exchange( 0 );
}
