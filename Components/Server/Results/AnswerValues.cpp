// AnswerValues.cpp - error values looked up in the answer string store.

#include "Server/Results/AnswerValues.h"

#include "Messages/StringHashMessage.h"
#include "Server/Strings/HashNotFound.h"
#include "Server/Strings/SQLStringHashes.h"

bool IsErrorValue( SQLStringHashes& hashes,
                   std::uint32_t value,
                   std::uint32_t whatHash,
                   std::uint32_t computerID ) {
    if ( value == QueryMessage::StaleSensorHash ) {
        return true;
    }
    try {
        return hashes.GetErrorFlagByWhatHow( EventID{ whatHash, value }, computerID );
    } catch ( HashNotFound const& ) {
        return true;
    }
}
