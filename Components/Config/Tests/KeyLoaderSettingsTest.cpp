// KeyLoaderSettingsTest.cpp - key descriptions and PKCS#11 module settings read from the settings.

#include "Config/KeyLoaderSettings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/DataProtectionSerialization.h"
#include "Cryptosystem/Tests/CryptoTestFiles.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

namespace {

class KeyLoaderSettingsTest : public ::testing::Test {
protected:
    // The engine made from the settings, with the settings it was made with.
    EngineParameters EngineSettings( KeyLoader& loader ) {
        EngineParameters seen;
        KorvelCryptosystem()->RegisterEngine( "ENGINE_PKCS11", [&]( EngineParameters const& p ) {
            seen = p;
            return new Engine;
        } );
        loader.GetEngine();
        return seen;
    }

    ScopedDataProtection m_protection;
    Posix::ThreadModel m_threads;
    MockAppConfig m_config;
};

TEST_F( KeyLoaderSettingsTest, KeysComeFromThePrefixedSettingsOrTheDefault ) {
    CapturedLog log;
    AppConfigKeyLoadSpec defaulted( m_config, "SOAPKey", "/opt/korvel/soap.key" );
    EXPECT_EQ( "/opt/korvel/soap.key", defaulted.GetLocation() );
    EXPECT_EQ( KeyLoadSpec::File, defaulted.GetType() );
    EXPECT_TRUE( defaulted.GetPassword().GetUnsafeString().empty() );
    std::vector<std::string> texts;
    for ( auto const& statement : log.Statements() ) {
        texts.push_back( statement.text );
        EXPECT_EQ( 40u, statement.level );
    }
    EXPECT_EQ(
        ( std::vector<std::string>{ "Attempting to load key password file location from setting "
                                    "SOAPKeyPasswordFile",
                                    "Attempting to load key from setting SOAPKeyPath" } ),
        texts );

    CryptoTestFolder folder;
    std::string pin = "1234";
    folder.Write( "pin.blob", DataProtectionSerialization::MakeSerializedBlob( pin ) );
    m_config.SetString( "SSLKeyPath", "pkcs11:token=korvel;object=tls" );
    m_config.SetString( "SSLKeyPasswordFile", folder.Path( "pin.blob" ) );
    AppConfigKeyLoadSpec configured( m_config, "SSLKey", "/opt/korvel/tls.key" );
    EXPECT_EQ( "pkcs11:token=korvel;object=tls", configured.GetLocation() );
    EXPECT_EQ( KeyLoadSpec::HSM, configured.GetType() );
    EXPECT_STREQ( "1234", configured.GetPassword().GetUnsafeString().c_str() );

    m_config.SetString( "SSLKeyPasswordFile", folder.Path( "missing.blob" ) );
    EXPECT_THROW( AppConfigKeyLoadSpec( m_config, "SSLKey", "" ), DetailedException );
}

TEST_F( KeyLoaderSettingsTest, ModuleSettingsEnableTokenKeys ) {
    KeyLoader loader( m_threads, "/opt/korvel" );
    {
        CapturedLog log;
        m_config.SetString( "HSMEnginePath", "/ignored/without/a/module.so" );
        SetPKCS11ConfigFromAppConfig( loader, m_config );
        EXPECT_TRUE(
            log.Contains( "Disabling HSM support, appConfig key HSMModulePath is empty." ) );
        EXPECT_EQ( "", loader.GetPKCS11ModulePath() );
        EXPECT_EQ( "/opt/korvel/pkcs11.so", loader.GetPKCS11EnginePath() );
    }
    CapturedLog log;
    m_config.SetString( "HSMModulePath", "/usr/lib/softhsm/libsofthsm2.so" );
    m_config.SetString( "HSMEnginePath", "/usr/lib/engines/pkcs11.so" );
    m_config.SetNumeric( "HSMUserType", 255 );
    SetPKCS11ConfigFromAppConfig( loader, m_config );
    EXPECT_EQ( "/usr/lib/softhsm/libsofthsm2.so", loader.GetPKCS11ModulePath() );
    EXPECT_EQ( "/usr/lib/engines/pkcs11.so", loader.GetPKCS11EnginePath() );
    for ( char const* text :
          { "Enabling HSM support, appConfig key HSMModulePath = /usr/lib/softhsm/libsofthsm2.so",
            "Using user-specified PKCS11Engine, appConfig key HSMEnginePath = "
            "/usr/lib/engines/pkcs11.so",
            "Using custom HSM user type from setting HSMUserType: 0xff" } ) {
        EXPECT_TRUE( log.Contains( text ) ) << text;
    }

    // Set again with the default user type and engine: the earlier user type is cleared.
    m_config.SetNumeric( "HSMUserType", 0 );
    m_config.SetString( "HSMEnginePath", "" );
    SetPKCS11ConfigFromAppConfig( loader, m_config );
    EXPECT_TRUE(
        log.Contains( "No custom HSM user type specified (setting HSMUserType), using default." ) );
    EXPECT_TRUE(
        log.Contains( "Using built-in PKCS11Engine, appConfig key HSMEnginePath is empty." ) );
    EXPECT_EQ( ( EngineParameters{ { "ENGINE_PATH", "/usr/lib/engines/pkcs11.so" },
                                   { "MODULE_PATH", "/usr/lib/softhsm/libsofthsm2.so" } } ),
               EngineSettings( loader ) );
}

TEST_F( KeyLoaderSettingsTest, AUserTypePassesToTheEngineInDecimal ) {
    KeyLoader loader( m_threads, "/opt/korvel" );
    m_config.SetString( "HSMModulePath", "/usr/lib/softhsm/libsofthsm2.so" );
    m_config.SetNumeric( "HSMUserType", 255 );
    SetPKCS11ConfigFromAppConfig( loader, m_config );
    EXPECT_EQ( ( EngineParameters{ { "ENGINE_PATH", "/opt/korvel/pkcs11.so" },
                                   { "MODULE_PATH", "/usr/lib/softhsm/libsofthsm2.so" },
                                   { "USER_TYPE", "255" } } ),
               EngineSettings( loader ) );
}

}  // namespace
