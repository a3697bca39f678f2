// SQLPrevalences.cpp - the recording prevalence handler.

#include "Server/Database/SQLPrevalences.h"

SQLPrevalences::SQLPrevalences( Clock&,
                                ThreadModel& threadModel,
                                DatabaseConnectionPool& pool,
                                StopInterface& )
    : m_pool( pool ), m_received( threadModel ) {}

SQLPrevalences::~SQLPrevalences() = default;

void SQLPrevalences::PrevalenceHandler( Message<Prevalence> const& message,
                                        MessageEndpoint&,
                                        StopInterface* ) {
    m_received.Add( message );
}
