// PKCS11Module.h - a token vendor's PKCS#11 module and logged-in sessions on its slots.

#pragma once

#include <string>

#include <p11-kit/pkcs11.h>

#include "Cryptosystem/ZeroingStorage.h"
#include "Foundation/DynamicLibrary.h"
#include "Foundation/Potential.h"

// The module library and its function list. The module is never finalised: the engine may work
// with the same module in this process.
class PKCS11Module {
public:
    // A failed PKCS#11 call: "PKCS11 error on <context>: 0x<value in lower-case hex>".
    class PKCS11Error : public DetailedException {
    public:
        PKCS11Error( CK_RV value, std::string const& context );

        CK_RV GetValue() const { return m_value; }

    private:
        CK_RV m_value;
    };

    class CannotLoadPKCS11Module : public DetailedException {
    public:
        using DetailedException::DetailedException;
    };

    // The DynamicLibrary failure passes out when the library cannot be loaded.
    explicit PKCS11Module( std::string const& path );

    PKCS11Module( PKCS11Module const& ) = delete;
    PKCS11Module& operator=( PKCS11Module const& ) = delete;

    CK_FUNCTION_LIST& Functions() const { return *m_functions; }

    static bool IsOK( CK_RV value ) { return value == CKR_OK; }

    // Throws PKCS11Error unless the value is CKR_OK.
    static void CheckOK( CK_RV value, std::string const& context );

private:
    Owned<DynamicLibrary*> m_library;
    CK_FUNCTION_LIST* m_functions = nullptr;
};

class PKCS11InitException : public DetailedException {
public:
    explicit PKCS11InitException( std::string const& message )
        : DetailedException( "PKCS11InitException: Failed to initialize PKCS11 session " +
                             message ) {}
};

// A read/write session on one slot of the module, opened when made and closed when destroyed
// (closing it does not end the engine's own sessions or log-in).
class PKCS11Session {
public:
    // slot: absent takes the first slot with a token. ignoreUninitialized: accept a token that
    // was never initialised.
    PKCS11Session( PKCS11Module& module, Potential<unsigned> slot, bool ignoreUninitialized );
    ~PKCS11Session();

    PKCS11Session( PKCS11Session const& ) = delete;
    PKCS11Session& operator=( PKCS11Session const& ) = delete;

    // Logs in as the user type (absent: CKU_USER); already being logged in is fine.
    void Login( Potential<ZeroingData> const& pin, Potential<unsigned> userType );

    CK_SESSION_HANDLE GetHandle() const { return m_session; }

    CK_SLOT_ID GetSlotID() const { return m_slot; }

    // The token's label without its trailing blanks.
    std::string const& GetTokenLabel() const { return m_tokenLabel; }

    CK_SESSION_INFO const& GetSessionInfo() const { return m_sessionInfo; }

private:
    PKCS11Module& m_module;
    CK_SLOT_ID m_slot = 0;
    CK_TOKEN_INFO m_tokenInfo{};
    std::string m_tokenLabel;
    CK_SESSION_HANDLE m_session = 0;
    CK_SESSION_INFO m_sessionInfo{};
};
