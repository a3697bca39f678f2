// SOAPCommandMap.h - the API's commands by name: what a command function takes and returns, the
// process-wide map, and the fifteen commands it is filled with.

#pragma once

#include <functional>
#include <map>
#include <string>

#include "Client/KorvelClientSOAPTagData.h"

class KorvelSOAPTagData;
class SOAPSessionData;

// What one command function produced: the reply body (empty: what the function wrote into the
// response body) and whether it goes out without the envelope.
struct SOAPFunctionResult {
    std::string result_text;
    bool skip_envelope = false;
};

// The request's session data, its request element, and whether the command was named in the
// element "Command" (the reply then names its elements "Command" and "Session").
using SOAPCommandFunction =
    std::function<SOAPFunctionResult( SOAPSessionData&, KorvelSOAPTagData const&, bool )>;

class NoSOAPCommand : public SOAPParsingException {
public:
    NoSOAPCommand()
        : SOAPParsingException( "NoSOAPCommand: The SOAP request did not specify a command." ) {}
};

class UnknownSOAPCommand : public SOAPParsingException {
public:
    UnknownSOAPCommand()
        : SOAPParsingException(
              "UnknownSOAPCommand: The specified SOAP command is not supported." ) {}
};

// The map, by exact byte-wise name. Made on first use (thread-safe); filled while the API server
// is made, before any request runs, and only read afterwards, without a lock.
std::map<std::string, SOAPCommandFunction> const& GetCommandToFunctionMap();
// A name already present keeps its first function.
void AddToCommandToFunctionMap( std::string const& name, SOAPCommandFunction function );
bool HasSOAPHandlerForCommand( std::string const& name );
// Registers the fifteen commands of the API, in their order.
void RegisterSOAPCommands();

// The command functions. Those whose subsystems have not landed yet throw a
// SOAPProcessingException naming the command.
SOAPFunctionResult SOAPAddObject( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPDeleteObject( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPGetObject( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPGetMergedResultData( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPGetResultInfo( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPGetResultData( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPGetSavedQuestions( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPMoveObject( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPTransferObject( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPRunPlugin( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPUpdateObject( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPUploadFile( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPPreviewLdapSync( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPImportObject( SOAPSessionData&, KorvelSOAPTagData const&, bool );
SOAPFunctionResult SOAPExportObject( SOAPSessionData&, KorvelSOAPTagData const&, bool );
