// CorrelationJobs.cpp - correlation jobs picked up from the database and counted down by the
// registrations that hand them out.

#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::DoLoadCorrelations( StopInterface& ) {}

void SQLNetConfig::DecrementAndCleanCorrelationJobs() {}

bool SQLNetConfig::GetCorrelationsDirtyFlag( SAConnection& ) {
    return false;
}

bool SQLNetConfig::DoCorrelations( std::vector<CorrelationJob> const&,
                                   MessageEndpoint&,
                                   StopInterface*,
                                   std::string const& ) {
    return false;
}
