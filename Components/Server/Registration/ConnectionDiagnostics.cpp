// ConnectionDiagnostics.cpp - the last-contact sections of the registration service for the
// cluster peers in both directions.

#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::GetDiagnosticsAAIncoming( ServerDiagnosticData& data ) {
    AddLastConnectMapToDiagnostics( m_clusterIncomingLastConnect, data );
}

void SQLNetConfig::GetDiagnosticsAAOutgoing( ServerDiagnosticData& data ) {
    AddLastConnectMapToDiagnostics( m_clusterOutgoingLastConnect, data );
}
