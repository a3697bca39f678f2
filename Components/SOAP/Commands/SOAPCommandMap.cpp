// SOAPCommandMap.cpp - the command map and its registration.

#include "SOAP/Commands/SOAPCommandMap.h"

namespace {

std::map<std::string, SOAPCommandFunction>& CommandMap() {
    static std::map<std::string, SOAPCommandFunction> map;
    return map;
}

}  // namespace

std::map<std::string, SOAPCommandFunction> const& GetCommandToFunctionMap() {
    return CommandMap();
}

void AddToCommandToFunctionMap( std::string const& name, SOAPCommandFunction function ) {
    CommandMap().emplace( name, std::move( function ) );
}

bool HasSOAPHandlerForCommand( std::string const& name ) {
    return CommandMap().count( name ) != 0;
}

void RegisterSOAPCommands() {
    struct Command {
        char const* name;
        SOAPFunctionResult ( *function )( SOAPSessionData&, KorvelSOAPTagData const&, bool );
    };
    static Command const commands[] = {
        { "AddObject", &SOAPAddObject },
        { "DeleteObject", &SOAPDeleteObject },
        { "GetObject", &SOAPGetObject },
        { "GetMergedResultData", &SOAPGetMergedResultData },
        { "GetResultInfo", &SOAPGetResultInfo },
        { "GetResultData", &SOAPGetResultData },
        { "GetSavedQuestions", &SOAPGetSavedQuestions },
        { "MoveObject", &SOAPMoveObject },
        { "TransferObject", &SOAPTransferObject },
        { "RunPlugin", &SOAPRunPlugin },
        { "UpdateObject", &SOAPUpdateObject },
        { "UploadFile", &SOAPUploadFile },
        { "PreviewLdapSync", &SOAPPreviewLdapSync },
        { "ImportObject", &SOAPImportObject },
        { "ExportObject", &SOAPExportObject },
    };
    for ( Command const& command : commands ) {
        AddToCommandToFunctionMap( command.name, command.function );
    }
}
