// ControlCommand.h - reading a controller command that the extension framework sent the host.

#pragma once

#include "ExtensionSdk/ExtensionBuffer.h"
#include "Protobuf/KorvelClientExtensionsController.pb.h"

// Parses the request and releases it (when it carries a release function). A null request is an
// empty command; bytes that do not parse throw DetailedException "unable to parse control
// command".
korvel::client_extensions::controller::CommandIn ReadControlCommand( korvel_ext_buffer const& in );
