// ControlCommand.cpp - reading a controller command from the extension framework.

#include "Client/ControlCommand.h"

#include "Foundation/Exceptions.h"

korvel::client_extensions::controller::CommandIn ReadControlCommand( korvel_ext_buffer const& in ) {
    korvel::client_extensions::api::AutoProtobufMsg const request( in );
    korvel::client_extensions::controller::CommandIn command;
    // ParseInto refuses a size the parser cannot take instead of wrapping it.
    if ( !request.ParseInto( command ) ) {
        throw DetailedException( "unable to parse control command" );
    }
    return command;
}
