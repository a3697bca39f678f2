// KorvelOpenSSLErrors.h - the system's own error library in OpenSSL's error queue.

#pragma once

// Where a callback that must not throw ran into trouble.
enum KorvelFunctionCodes : int {
    KORVEL_F_SELECT_CERTIFICATE_CALLBACK = 1,
    KORVEL_F_VERIFY_CERT_CALLBACK = 2,
    KORVEL_F_SELECT_CERTIFICATE = 3,
    KORVEL_F_TICKET_CALLBACK = 4,
    KORVEL_F_HANDLE_NEW_TICKET = 5,
    KORVEL_F_HANDLE_LOOKUP_TICKET = 6,
};

// What went wrong.
enum KorvelReasonCodes : int {
    KORVEL_R_EXCEPTION_THROWN = 1,
    KORVEL_R_CALLBACK_SELF_POINTER_IS_NULL = 2,
    KORVEL_R_FAILED_TO_SET_SSL_PRIVATE_KEY = 3,
    KORVEL_R_FAILED_TO_SET_SSL_CERTIFICATE = 4,
    KORVEL_R_FAILED_TO_ADD_CHAIN_CERTIFICATE = 5,
    KORVEL_R_FAILED_TO_SETUP_ENCRYPT_CONTEXT = 6,
    KORVEL_R_FAILED_TO_SETUP_DECRYPT_CONTEXT = 7,
    KORVEL_R_FAILED_TO_SETUP_HMAC_CONTEXT = 8,
    KORVEL_R_NO_SSL_IDENTITY_SELECTOR_CONFIGURED = 9,
    KORVEL_R_NO_SSL_IDENTITY_SELECTED = 10,
    KORVEL_R_EMPTY_SSL_IDENTITY_SELECTED = 11,
};

// The library number OpenSSL assigned to the system's errors (above OpenSSL's user library, 128).
int KorvelOpenSSLLibraryNumber();

// The packed error code of a reason, as ERR_get_error reports it.
unsigned long KorvelOpenSSLErrorCode( KorvelReasonCodes reason );

// The text of a function code ("SelectCertificateCallback"); empty for an unknown code.
char const* KorvelFunctionName( KorvelFunctionCodes function );

// Queues one error of the system's library; the function's name goes into the error's record.
void KorvelOpenSSLErr( KorvelFunctionCodes function, KorvelReasonCodes reason );

// Makes OpenSSL know the library's and the reasons' texts; loads them only once. Returns 1.
int ERR_load_Korvel_strings();
