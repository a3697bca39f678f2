// PKCS11Module.cpp - a token vendor's PKCS#11 module and logged-in sessions on its slots.

#include "Cryptosystem/PKCS11Module.h"

#include <sstream>
#include <vector>

namespace {

std::string HexText( CK_RV value ) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

}  // namespace

PKCS11Module::PKCS11Error::PKCS11Error( CK_RV value, std::string const& context )
    : DetailedException( "PKCS11 error on " + context + ": 0x" + HexText( value ) ),
      m_value( value ) {}

PKCS11Module::PKCS11Module( std::string const& path ) : m_library( DynamicLibrary::Load( path ) ) {
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>( m_library->LookupSymbol( "C_GetFunctionList" ) );
    if ( getFunctionList == nullptr ) {
        throw CannotLoadPKCS11Module(
            "Unable to find function C_GetFunctionList in pkcs11 module" );
    }
    CheckOK( getFunctionList( &m_functions ), "getting function list" );
    if ( m_functions == nullptr ) {
        throw CannotLoadPKCS11Module( "C_GetFunctionList returned a null pointer" );
    }
}

void PKCS11Module::CheckOK( CK_RV value, std::string const& context ) {
    if ( !IsOK( value ) ) {
        throw PKCS11Error( value, context );
    }
}

PKCS11Session::PKCS11Session( PKCS11Module& module,
                              Potential<unsigned> slot,
                              bool ignoreUninitialized )
    : m_module( module ) {
    CK_FUNCTION_LIST& functions = m_module.Functions();
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    CK_RV const initialized = functions.C_Initialize( &arguments );
    if ( initialized != CKR_CRYPTOKI_ALREADY_INITIALIZED ) {
        PKCS11Module::CheckOK( initialized, "initializing pkcs11 module" );
    }

    if ( slot.Exists() ) {
        m_slot = slot.Get();
    } else {
        CK_ULONG count = 0;
        PKCS11Module::CheckOK( functions.C_GetSlotList( CK_TRUE, nullptr, &count ),
                               "getting number of slots" );
        std::vector<CK_SLOT_ID> slots( count );
        if ( count != 0 ) {
            PKCS11Module::CheckOK( functions.C_GetSlotList( CK_TRUE, slots.data(), &count ),
                                   "getting list of slots" );
        }
        if ( count == 0 ) {
            throw PKCS11InitException(
                "No slots found. Please check your configuration or specify a slot id." );
        }
        m_slot = slots.front();
    }

    PKCS11Module::CheckOK( functions.C_GetTokenInfo( m_slot, &m_tokenInfo ),
                           "getting token info for slot " + std::to_string( m_slot ) );
    if ( ( m_tokenInfo.flags & CKF_TOKEN_INITIALIZED ) == 0 && !ignoreUninitialized ) {
        throw PKCS11InitException( "Specified slot ID is not initialized." );
    }
    std::string label( reinterpret_cast<char const*>( m_tokenInfo.label ),
                       sizeof m_tokenInfo.label );
    label.erase( label.find_last_not_of( " \t\r\n\f\v" ) + 1 );
    m_tokenLabel = label;
    PKCS11Module::CheckOK( functions.C_OpenSession( m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                    nullptr, nullptr, &m_session ),
                           "opening session on slot " + std::to_string( m_slot ) );
}

PKCS11Session::~PKCS11Session() {
    // Closing only this session: a log-out would end the log-in of every session of the
    // process, the engine's too.
    m_module.Functions().C_CloseSession( m_session );
}

void PKCS11Session::Login( Potential<ZeroingData> const& pin, Potential<unsigned> userType ) {
    CK_FUNCTION_LIST& functions = m_module.Functions();
    CK_USER_TYPE const type = userType.Exists() ? userType.Get() : CKU_USER;
    CK_UTF8CHAR* pinBytes = nullptr;
    CK_ULONG pinLength = 0;
    if ( pin.Exists() && !pin.Get().empty() ) {
        pinBytes = const_cast<CK_UTF8CHAR*>( pin.Get().data() );
        pinLength = pin.Get().size();
    }
    CK_RV const loggedIn = functions.C_Login( m_session, type, pinBytes, pinLength );
    if ( loggedIn != CKR_USER_ALREADY_LOGGED_IN ) {
        PKCS11Module::CheckOK( loggedIn, "performing user login" );
    }
    PKCS11Module::CheckOK( functions.C_GetSessionInfo( m_session, &m_sessionInfo ),
                           "getting session info" );
}
