// SQLGetServerHashMessage.h - the server's source of the server hash message for the reflector:
// the registration service.

#pragma once

#include "Server/Core/MessageReflector.h"
#include "Server/Registration/SQLNetConfig.h"

// Forwards to the registration service, which signs a new message when its content changed.
class SQLGetServerHashMessage : public GetServerHashMessageInterface {
public:
    explicit SQLGetServerHashMessage( SQLNetConfig& netConfig ) : m_netConfig( netConfig ) {}

    bool Get( std::pair<ServerHashMessageClear, ServerHashMessageSigned>& message,
              AuthenticatedBlock& block ) override {
        return m_netConfig.GetNewServerHashMessage( message, block );
    }

private:
    SQLNetConfig& m_netConfig;
};
