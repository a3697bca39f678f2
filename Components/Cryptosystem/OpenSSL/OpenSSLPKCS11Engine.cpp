// OpenSSLPKCS11Engine.cpp - the PKCS#11 engine, and the user-interface methods that hand it a PIN.

// Engines are deprecated in OpenSSL 3 but remain the way to reach a PKCS#11 module through the
// engine the platform ships.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Cryptosystem/OpenSSL/OpenSSLPKCS11Engine.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/ui.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "Cryptosystem/DataProtection.h"
#include "Cryptosystem/OpenSSL/KorvelOpenSSLErrors.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Foundation/Assertions.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/StringHelpers.h"

namespace {

// The engine library is loaded once per process; OpenSSL keeps it in its engine list after.
std::string s_loadedEnginePath;
std::atomic<int> s_engineLoaded{ 0 };
std::atomic<int> s_engineLoading{ 0 };

// The queued library errors and errno, appended to a load failure's message.
std::string ErrorDetails() {
    int const error = errno;
    std::string details;
    if ( ERR_peek_error() != 0 ) {
        details += "\nOpenSSL error: \n" + OpenSSLErrors::GetErrorString();
    }
    if ( error != 0 ) {
        details += "\nOS error: " + std::to_string( error );
    }
    return details;
}

[[noreturn]] void ThrowWithDetails( std::string const& message ) {
    throw LoadOpenSSLEngineError( message + ErrorDetails() );
}

// OpenSSL calls these; no exception may pass back into it.
OpenSSLUI* SelfOf( UI* ui ) {
    auto* self = static_cast<OpenSSLUI*>( UI_get0_user_data( ui ) );
    // clang-format off
    KORVEL_ASSERT( self != NULL );
    // clang-format on
    return self;
}

template <typename Call>
int CallSelf( UI* ui, Call call ) {
    try {
        return call( *SelfOf( ui ) );
    } catch ( ... ) {
        KorvelOpenSSLErr( static_cast<KorvelFunctionCodes>( 0 ), KORVEL_R_EXCEPTION_THROWN );
        return -1;
    }
}

int OpenEntry( UI* ui ) {
    return CallSelf( ui, [ui]( OpenSSLUI& self ) { return self.Open( ui ); } );
}

int WriteEntry( UI* ui, UI_STRING* prompt ) {
    return CallSelf( ui, [ui, prompt]( OpenSSLUI& self ) { return self.Write( ui, prompt ); } );
}

int ReadEntry( UI* ui, UI_STRING* prompt ) {
    return CallSelf( ui, [ui, prompt]( OpenSSLUI& self ) { return self.Read( ui, prompt ); } );
}

int FlushEntry( UI* ui ) {
    return CallSelf( ui, [ui]( OpenSSLUI& self ) { return self.Flush( ui ); } );
}

int CloseEntry( UI* ui ) {
    return CallSelf( ui, [ui]( OpenSSLUI& self ) { return self.Close( ui ); } );
}

std::string Hex( long value ) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

}  // namespace

OpenSSLUI::OpenSSLUI( std::string const& name )
    : m_method( UI_create_method( ( "OpenSSLUI::" + name ).c_str() ) ) {
    // clang-format off
    KORVEL_ASSERT( m_method != NULL );
    // clang-format on
    UI_method_set_opener( m_method, OpenEntry );
    UI_method_set_writer( m_method, WriteEntry );
    UI_method_set_reader( m_method, ReadEntry );
    UI_method_set_flusher( m_method, FlushEntry );
    UI_method_set_closer( m_method, CloseEntry );
}

OpenSSLUI::~OpenSSLUI() {
    UI_destroy_method( m_method );
}

int OpenSSLUI::Open( UI* ) {
    return 1;
}

int OpenSSLUI::Write( UI*, UI_STRING* ) {
    return 1;
}

int OpenSSLUI::Read( UI* ui, UI_STRING* prompt ) {
    if ( ( UI_get_input_flags( prompt ) & UI_INPUT_FLAG_DEFAULT_PWD ) == 0 ) {
        return 0;
    }
    UI_string_types const type = UI_get_string_type( prompt );
    if ( type != UIT_PROMPT && type != UIT_VERIFY ) {
        return 0;
    }
    try {
        ProtectedString password = ReadPassword();
        return UI_set_result( ui, prompt, password.GetUnsafeString().c_str() ) == 0 ? 1 : 0;
    } catch ( ... ) {
        return 0;
    }
}

int OpenSSLUI::Flush( UI* ) {
    return 1;
}

int OpenSSLUI::Close( UI* ) {
    return 1;
}

ProtectedString OpenSSLUI::ReadPassword() {
    return ProtectedString( ZeroingData(), DataProtection::GetDefaultProtectorType() );
}

ProtectedStringUI::ProtectedStringUI( ProtectedString const& pin, std::string const& description )
    : OpenSSLUI( "ProtectedStringUI" ), m_description( description ), m_pin( pin ) {}

ProtectedString ProtectedStringUI::ReadPassword() {
    return m_pin;
}

bool ProtectedStringUI::MatchesPIN( ProtectedString const& pin,
                                    std::string const& description ) const {
    return m_description == description && m_pin.GetProtectedData().GetProtectedBytes() ==
                                               pin.GetProtectedData().GetProtectedBytes();
}

OpenSSLPKCS11Engine::OpenSSLPKCS11Engine( std::string const& enginePath,
                                          std::string const& modulePath,
                                          bool verbose,
                                          Potential<long> const& userType )
    : m_modulePath( modulePath ) {
    // clang-format off
    KORVEL_ASSERT( m_dynamicEngine != NULL );
    // clang-format on
    // Only what this construction runs into belongs in its error details.
    errno = 0;
    if ( enginePath.empty() ) {
        ThrowWithDetails( "Engine path must not be empty" );
    }
    if ( modulePath.empty() ) {
        ThrowWithDetails( "Module path must not be empty" );
    }

    int expected = 0;
    if ( !s_engineLoading.compare_exchange_strong( expected, 1 ) ) {
        if ( s_engineLoaded.load( std::memory_order_acquire ) == 0 ) {
            throw LoadOpenSSLEngineError( "Another pkcs11 engine is currently being loaded" );
        }
        if ( s_loadedEnginePath != enginePath ) {
            throw LoadOpenSSLEngineError(
                "Cannot load a different pkcs11 engine after already loading '" +
                s_loadedEnginePath + "'" );
        }
    } else {
        try {
            if ( ENGINE_ctrl_cmd_string( m_dynamicEngine, "SO_PATH", enginePath.c_str(), 0 ) !=
                 1 ) {
                ThrowWithDetails( "Failed to set dyn SO_PATH: '" + enginePath + "'" );
            }
            if ( ENGINE_ctrl_cmd_string( m_dynamicEngine, "ID", "pkcs11", 0 ) != 1 ) {
                ThrowWithDetails( "Failed to set dyn ID to 'pkcs11'" );
            }
            if ( ENGINE_ctrl_cmd( m_dynamicEngine, "LIST_ADD", 1, nullptr, nullptr, 0 ) != 1 ) {
                ThrowWithDetails( "Failed to set dyn LIST_ADD to '1'" );
            }
            if ( ENGINE_ctrl_cmd( m_dynamicEngine, "LOAD", 1, nullptr, nullptr, 0 ) != 1 ) {
                ThrowWithDetails( "OpenSSL failed to load pkcs11 engine" );
            }
        } catch ( ... ) {
            s_engineLoading.store( 0 );
            throw;
        }
        s_loadedEnginePath = enginePath;
        s_engineLoaded.exchange( 1 );
    }

    // Held here until initialised: the base finishes only an initialised working engine.
    Owned<ENGINE*, DisposeByENGINE_free> engine( ENGINE_by_id( "pkcs11" ) );
    if ( engine.Get() == nullptr ) {
        ThrowWithDetails( "Failed to find and load pkcs11 engine" );
    }
    ENGINE_set_flags( engine.Get(),
                      ENGINE_get_flags( engine.Get() ) | ENGINE_FLAGS_NO_REGISTER_ALL );
    if ( ENGINE_ctrl_cmd_string( engine.Get(), "MODULE_PATH", modulePath.c_str(), 0 ) != 1 ) {
        ThrowWithDetails( "Failed to set pkcs11 engine MODULE_PATH to '" + modulePath + "'" );
    }
    if ( verbose && ENGINE_ctrl_cmd_string( engine.Get(), "VERBOSE", nullptr, 1 ) != 1 ) {
        std::fputs( "Could not enable verbose mode for pkcs11 engine\n", stderr );
        ERR_clear_error();
    }
    if ( userType.Exists() &&
         ENGINE_ctrl_cmd( engine.Get(), "USER_TYPE", userType.Get(), nullptr, nullptr, 0 ) != 1 ) {
        ThrowWithDetails( "Failed to set pkcs11 engine custom user type to 0x" +
                          Hex( userType.Get() ) );
    }
    if ( ENGINE_init( engine.Get() ) != 1 ) {
        ThrowWithDetails( "Failed to initialize pkcs11 engine" );
    }
    m_engine = engine.Release();
}

OpenSSLPKCS11Engine::~OpenSSLPKCS11Engine() = default;

std::shared_ptr<ProtectedStringUI> OpenSSLPKCS11Engine::GetProtectedStringUI(
    std::string const& description, ProtectedString const& pin ) {
    std::lock_guard<std::mutex> lock( m_mutex );
    for ( auto const& prompter : m_prompters ) {
        if ( prompter->MatchesPIN( pin, description ) ) {
            return prompter;
        }
    }
    // The engine uses a prompter only while a load runs, so one that no key holds any more is
    // done with: the list stays as long as the keys alive, not the loads made.
    std::erase_if( m_prompters, []( auto const& prompter ) { return prompter.use_count() == 1; } );
    auto prompter = std::make_shared<ProtectedStringUI>( pin, description );
    m_prompters.push_back( prompter );
    return prompter;
}

std::size_t OpenSSLPKCS11Engine::GetPromptersForTesting() {
    std::lock_guard<std::mutex> lock( m_mutex );
    return m_prompters.size();
}

namespace PKCS11EngineUtil {

std::string GetDefaultEnginePath( std::string const& folder ) {
    return folder + "/pkcs11.so";
}

}  // namespace PKCS11EngineUtil

Engine* NewPKCS11Engine( EngineParameters const& parameters ) {
    auto value = [&parameters]( char const* key ) -> std::string {
        auto const found = parameters.find( key );
        return found == parameters.end() ? std::string() : found->second;
    };
    Potential<long> userType;
    if ( parameters.count( "USER_TYPE" ) != 0 ) {
        long type = 0;
        std::string const text = value( "USER_TYPE" );
        if ( !GetObjectFromString<long>( text, type ) ) {
            throw LoadOpenSSLEngineError( "Invalid pkcs11 engine user type '" + text + "'" );
        }
        userType = type;
    }
    return new OpenSSLPKCS11Engine( value( "ENGINE_PATH" ), value( "MODULE_PATH" ),
                                    EqualIgnoringCase( value( "VERBOSE" ), "true" ), userType );
}
