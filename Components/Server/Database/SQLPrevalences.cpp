// SQLPrevalences.cpp - queueing prevalence reports and storing them in batches.

#include "Server/Database/SQLPrevalences.h"

#include <ostream>
#include <set>

#include "Foundation/LogStream.h"
#include "SQLAccess/SACommand.h"
#include "Server/Database/BatchWriteQueue.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Database/SQLQueryRetry.h"

SQLPrevalences::SQLPrevalences( Clock&,
                                ThreadModel& threadModel,
                                DatabaseConnectionPool& pool,
                                StopInterface& )
    : m_pool( pool ),
      m_queue( std::make_unique<BatchWriteQueue<Counts>>(
          threadModel,
          "PrevalenceWriter",
          QueueCapacity,
          BatchSize,
          [this]( std::vector<Counts>& batch ) { WriteBatch( batch ); } ) ) {}

SQLPrevalences::~SQLPrevalences() {
    // Before the counters the writer updates go.
    m_queue->Stop();
}

void SQLPrevalences::AddPrevalenceStats( SAConnection& connection,
                                         unsigned a,
                                         unsigned b,
                                         EventID& event ) {
    // A bare procedure name; its parameters go in the order they are first named here.
    SACommand command( &connection, "insert_or_update_stats" );
    BindSigned32( command, "what_hash", event.whatHash );
    BindSigned32( command, "how_hash", event.valueHash );
    BindSigned32( command, "a", a );
    BindSigned32( command, "b", b );
    command.Execute();
}

void SQLPrevalences::PrevalenceHandler( Message<Prevalence> const& message,
                                        MessageEndpoint&,
                                        StopInterface* ) {
    EventID const event = message.identifier.event;
    std::uint32_t const a = message.evidence.found;
    std::uint32_t const b = message.evidence.notFound;
    // In 64 bits: the 32-bit sum of two large counts wraps, to 0 at worst.
    std::uint64_t const total = std::uint64_t( a ) + b;
    if ( total == 0 ) {
        KORVEL_LOG( 30, "Event " << event.whatHash << "," << event.valueHash
                                 << "      Prevalence n/a  a: " << a << "  b: " << b << std::endl );
        return;
    }
    KORVEL_LOG( 30, "Event " << event.whatHash << "," << event.valueHash << "      Prevalence "
                             << 100 * std::uint64_t( a ) / total << "%  a: " << a << "  b: " << b
                             << std::endl );
    m_queue->Push( Counts{ event, a, b } );
}

void SQLPrevalences::WriteBatch( std::vector<Counts>& batch ) {
    // The procedure replaces an event's counts, so only the latest report of each counts.
    std::set<EventID> seen;
    std::vector<Counts> latest;
    for ( auto it = batch.rbegin(); it != batch.rend(); ++it ) {
        if ( seen.insert( it->event ).second ) {
            latest.push_back( *it );
        }
    }
    try {
        DatabaseConnectionPool::Connection connector = m_pool.GetConection();
        SQLQueryRetry::Execute<void>(
            *connector,
            [&]( SAConnection& connection ) {
                for ( Counts& counts : latest ) {
                    AddPrevalenceStats( connection, counts.a, counts.b, counts.event );
                }
            },
            SQLQueryRetry::Runs::InTransaction );
        m_stored.fetch_add( batch.size() );
    } catch ( ... ) {
        m_notStored.fetch_add( batch.size() );
        KORVEL_LOG( 0, "Prevalences of " << latest.size() << " events not stored: "
                                         << WhatOfCaughtException() << std::endl );
    }
}

void SQLPrevalences::StartPrevalenceWriter() {
    m_queue->Start();
}

void SQLPrevalences::StopPrevalenceWriter() {
    m_queue->Stop();
}

std::size_t SQLPrevalences::WritePrevalencesNow() {
    return m_queue->WriteQueuedNow();
}

void SQLPrevalences::GetDiagnostics( ServerDiagnosticData& data ) const {
    m_queue->GetDiagnostics( data, "Prevalences" );
    data.AddKeyValue( "PrevalencesStored", static_cast<unsigned long>( m_stored.load() ) );
    data.AddKeyValue( "PrevalencesNotStored", static_cast<unsigned long>( m_notStored.load() ) );
}
