// ConnectionDiagnostics.cpp - the last-contact sections of the registration service: cluster
// peers in both directions, hubs, and the zone servers behind each hub.

#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::GetDiagnosticsAAIncoming( ServerDiagnosticData& data ) {
    AddLastConnectMapToDiagnostics( m_clusterIncomingLastConnect, data );
}

void SQLNetConfig::GetDiagnosticsAAOutgoing( ServerDiagnosticData& data ) {
    AddLastConnectMapToDiagnostics( m_clusterOutgoingLastConnect, data );
}

void SQLNetConfig::GetDiagnosticsHub( ServerDiagnosticData& data ) {
    AddLastConnectMapToDiagnostics( m_hubLastConnect, data );
}

void SQLNetConfig::GetDiagnosticsZS( ServerDiagnosticData& data ) {
    AddNestedLastConnectMapToDiagnostics( m_zoneServerLastConnect, data, "Hub" );
}
