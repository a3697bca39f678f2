// KorvelOpenSSLErrors.cpp - the system's own error library in OpenSSL's error queue.

#include "Cryptosystem/OpenSSL/KorvelOpenSSLErrors.h"

#include <openssl/err.h>

#include <mutex>

namespace {

int AssignLibraryNumber() {
    int number = ERR_get_next_error_library();
    if ( number == ERR_LIB_USER ) {
        // 128 is the user library that others may take without asking: skip it.
        number = ERR_get_next_error_library();
    }
    return number;
}

// Codes are packed the OpenSSL 3 way, library and reason only; OpenSSL 3 keeps no function
// codes, so the function texts travel in the error's record instead of a string table.
ERR_STRING_DATA g_libraryStrings[] = { { 0, "korvel" }, { 0, nullptr } };

ERR_STRING_DATA g_reasonStrings[] = {
    { KORVEL_R_EXCEPTION_THROWN, "exception thrown" },
    { KORVEL_R_CALLBACK_SELF_POINTER_IS_NULL, "callback `self` pointer is null" },
    { KORVEL_R_FAILED_TO_SET_SSL_PRIVATE_KEY, "failed to set ssl private key" },
    { KORVEL_R_FAILED_TO_SET_SSL_CERTIFICATE, "failed to set ssl certificate" },
    { KORVEL_R_FAILED_TO_ADD_CHAIN_CERTIFICATE, "failed to add chain certificate" },
    { KORVEL_R_FAILED_TO_SETUP_ENCRYPT_CONTEXT, "failed to setup encrypt context" },
    { KORVEL_R_FAILED_TO_SETUP_DECRYPT_CONTEXT, "failed to setup decrypt context" },
    { KORVEL_R_FAILED_TO_SETUP_HMAC_CONTEXT, "failed to setup hmac context" },
    { KORVEL_R_NO_SSL_IDENTITY_SELECTOR_CONFIGURED, "no SSL identity selector configured" },
    { KORVEL_R_NO_SSL_IDENTITY_SELECTED, "no SSL identity selected" },
    { KORVEL_R_EMPTY_SSL_IDENTITY_SELECTED, "empty SSL identity selected" },
    { 0, nullptr } };

char const* const g_functionNames[] = { "",
                                        "SelectCertificateCallback",
                                        "VerifyCertCallback",
                                        "SelectCertificate",
                                        "TicketCallback",
                                        "HandleNewTicket",
                                        "HandleLookupTicket" };

void PackTables( int library ) {
    g_libraryStrings[0].error = ERR_PACK( library, 0, 0 );
    for ( ERR_STRING_DATA* row = g_reasonStrings; row->string != nullptr; ++row ) {
        row->error = ERR_PACK( library, 0, row->error );
    }
}

// Taken at static initialisation, as every callback that queues an error may run later on any
// thread.
int const g_libraryNumber = KorvelOpenSSLLibraryNumber();

}  // namespace

int KorvelOpenSSLLibraryNumber() {
    static int const number = AssignLibraryNumber();
    return number;
}

unsigned long KorvelOpenSSLErrorCode( KorvelReasonCodes reason ) {
    return ERR_PACK( KorvelOpenSSLLibraryNumber(), 0, reason );
}

char const* KorvelFunctionName( KorvelFunctionCodes function ) {
    if ( function < 1 || function > KORVEL_F_HANDLE_LOOKUP_TICKET ) {
        return "";
    }
    return g_functionNames[function];
}

void KorvelOpenSSLErr( KorvelFunctionCodes function, KorvelReasonCodes reason ) {
    ERR_new();
    ERR_set_debug( "", 0, KorvelFunctionName( function ) );
    ERR_set_error( KorvelOpenSSLLibraryNumber(), reason, nullptr );
}

int ERR_load_Korvel_strings() {
    static std::once_flag loaded;
    std::call_once( loaded, [] {
        if ( ERR_reason_error_string( KorvelOpenSSLErrorCode( KORVEL_R_EXCEPTION_THROWN ) ) !=
             nullptr ) {
            return;
        }
        PackTables( g_libraryNumber != 0 ? g_libraryNumber : KorvelOpenSSLLibraryNumber() );
        ERR_load_strings( 0, g_libraryStrings );
        ERR_load_strings( 0, g_reasonStrings );
    } );
    return 1;
}
