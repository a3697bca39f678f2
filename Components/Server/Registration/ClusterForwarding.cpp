// ClusterForwarding.cpp - the last reports of this server's agents passed to the cluster's other
// servers, with the current string-retry batch.

#include "Runtime/StopInterface.h"
#include "Server/Cluster/ServerConnection.h"
#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::DoSendClusterBatch( std::string, StopInterface& ) {}

void SQLNetConfig::CheckServerConnections( std::string const&, StopInterface& ) {}

void SQLNetConfig::SendBatch( ServerConnection&,
                              std::vector<LastReportMessage*> const&,
                              StopInterface& ) {}

void SQLNetConfig::SendStringRetries( ServerConnection&, StopInterface& ) {}
