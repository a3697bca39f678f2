// OpenSSLPKCS11Engine.h - the PKCS#11 engine, and the user-interface methods that hand it a PIN.

#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Cryptosystem/OpenSSL/OpenSSLEngine.h"
#include "Cryptosystem/ProtectedString.h"
#include "Foundation/Potential.h"

struct ui_st;
struct ui_method_st;
struct ui_string_st;

// An OpenSSL user-interface method whose entry points call this object's virtual operations.
// The object is handed to OpenSSL as the interface's user data, so it must outlive every use of
// the method. The base writes nothing and answers no prompt with a password of its own.
class OpenSSLUI {
public:
    // Names the method "OpenSSLUI::<name>".
    explicit OpenSSLUI( std::string const& name );
    virtual ~OpenSSLUI();

    OpenSSLUI( OpenSSLUI const& ) = delete;
    OpenSSLUI& operator=( OpenSSLUI const& ) = delete;

    virtual int Open( ui_st* ui );
    virtual int Write( ui_st* ui, ui_string_st* prompt );
    // Answers a password prompt (UIT_PROMPT or UIT_VERIFY with the default-password flag) with
    // ReadPassword(); every other prompt, and a ReadPassword that throws, gives 0.
    virtual int Read( ui_st* ui, ui_string_st* prompt );
    virtual int Flush( ui_st* ui );
    virtual int Close( ui_st* ui );
    virtual ProtectedString ReadPassword();

    ui_method_st* GetMethod() const { return m_method; }

private:
    ui_method_st* m_method;
};

// Answers PIN prompts for one key URI from a protected PIN; the clear text exists only while the
// library copies it.
class ProtectedStringUI : public OpenSSLUI {
public:
    ProtectedStringUI( ProtectedString const& pin, std::string const& description );

    ProtectedString ReadPassword() override;

    // The same description and the same protected bytes: only copies of one ProtectedString
    // match, since every protection draws a fresh key.
    bool MatchesPIN( ProtectedString const& pin, std::string const& description ) const;

private:
    std::string m_description;
    ProtectedString m_pin;
};

// The "pkcs11" engine, loaded once per process through OpenSSL's dynamic engine, working with
// one vendor module. Keys made from it refer to it and must not outlive it. Its PIN prompters
// are shared with the keys that use them; the list is guarded by a mutex, so keys may be loaded
// from several threads.
class OpenSSLPKCS11Engine : public OpenSSLEngine {
public:
    // userType: the PKCS#11 user type to log in as; absent, the engine's default (the user).
    // Throws LoadOpenSSLEngineError with the failed step.
    OpenSSLPKCS11Engine( std::string const& enginePath,
                         std::string const& modulePath,
                         bool verbose,
                         Potential<long> const& userType );
    ~OpenSSLPKCS11Engine() override;

    // The prompter for the URI and this very PIN: an existing one that matches, otherwise a new
    // one. The list keeps only prompters still held by a key, so it is bounded by the keys alive
    // rather than growing with every load.
    std::shared_ptr<ProtectedStringUI> GetProtectedStringUI( std::string const& description,
                                                             ProtectedString const& pin );

    std::string const& GetModulePath() const { return m_modulePath; }

    std::size_t GetPromptersForTesting();

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<ProtectedStringUI>> m_prompters;
    std::string m_modulePath;
};

namespace PKCS11EngineUtil {

// The folder followed by "/pkcs11.so".
std::string GetDefaultEnginePath( std::string const& folder );

}  // namespace PKCS11EngineUtil

// The factory registered under "ENGINE_PKCS11". Parameters: "ENGINE_PATH", "MODULE_PATH",
// "VERBOSE" ("true" in any case turns it on) and "USER_TYPE" (a decimal number). A user type that
// is not a number is refused with LoadOpenSSLEngineError, never taken as 0 (the security
// officer).
Engine* NewPKCS11Engine( EngineParameters const& parameters );
