// SOAPCommandStandIns.cpp - the commands whose subsystems have not landed yet: each fails with a
// processing error naming itself. A command's own file replaces its line here when it lands.

#include "SOAP/Commands/SOAPCommandMap.h"
#include "XML/SOAPExceptions.h"

namespace {

[[noreturn]] void NotAvailable( char const* command ) {
    throw SOAPProcessingException( std::string( "CommandNotAvailable: The command " ) + command +
                                   " is not available on this server yet." );
}

}  // namespace

#define KORVEL_SOAP_STAND_IN( name )                                                               \
    SOAPFunctionResult SOAP##name( SOAPSessionData&, KorvelSOAPTagData const&, bool ) {            \
        NotAvailable( #name );                                                                     \
    }

KORVEL_SOAP_STAND_IN( AddObject )
KORVEL_SOAP_STAND_IN( DeleteObject )
KORVEL_SOAP_STAND_IN( GetObject )
KORVEL_SOAP_STAND_IN( GetMergedResultData )
KORVEL_SOAP_STAND_IN( GetResultInfo )
KORVEL_SOAP_STAND_IN( GetResultData )
KORVEL_SOAP_STAND_IN( GetSavedQuestions )
KORVEL_SOAP_STAND_IN( MoveObject )
KORVEL_SOAP_STAND_IN( TransferObject )
KORVEL_SOAP_STAND_IN( RunPlugin )
KORVEL_SOAP_STAND_IN( UpdateObject )
KORVEL_SOAP_STAND_IN( UploadFile )
KORVEL_SOAP_STAND_IN( PreviewLdapSync )
KORVEL_SOAP_STAND_IN( ImportObject )
KORVEL_SOAP_STAND_IN( ExportObject )
