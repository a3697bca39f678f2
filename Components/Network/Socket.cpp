// Socket.cpp - the stream socket disposer.

#include "Network/Socket.h"

#include "Foundation/LogStream.h"
#include "Network/EngineSocket.h"

void StreamSocketDisposer::operator()( StreamSocket* socket ) const noexcept {
    if ( socket == nullptr ) {
        return;
    }
    try {
        socket->Shutdown();
    } catch ( ... ) {
        KORVEL_LOG( 20, "Unable to shutdown socket: " << WhatOfCaughtException() );
    }
    if ( dynamic_cast<IOCPStreamSocket*>( socket ) == nullptr ) {
        delete socket;
    }
}
