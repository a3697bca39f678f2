// SOAPConfigTest.cpp - the API's folders from the settings and the checksum of the public key.

#include "SOAP/Commands/SOAPConfig.h"

#include <stdlib.h>

#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/Exceptions.h"
#include "Foundation/StringUtilities.h"
#include "TestSupport/CapturedLog.h"

namespace {

// Fails to read the one key it names.
class FailingAppConfig : public MockAppConfig {
public:
    explicit FailingAppConfig( std::string key ) : m_key( std::move( key ) ) {}

    Potential<AppConfigValue> GetValue( std::string const& key ) const override {
        if ( key == m_key ) {
            throw DetailedException( "settings store closed" );
        }
        return MockAppConfig::GetValue( key );
    }

private:
    std::string m_key;
};

TEST( SOAPConfigTest, FoldersFollowTheRootAndTheirOwnSettings ) {
    MockAppConfig none;
    SOAPConfig const defaults( none );
    std::string const exe = ExecutableInfo::GetExecutableFolderPath();
    EXPECT_EQ( defaults.root_path, exe );
    EXPECT_EQ( defaults.plugin_folder_path, exe + "/plugins" );
    EXPECT_EQ( defaults.http_folder_path, exe + "/http" );
    EXPECT_EQ( defaults.info_folder_path, exe + "/info" );
    EXPECT_EQ( defaults.soap_upload_folder_path, exe + "/SOAPUpload" );
    EXPECT_EQ( defaults.content_upload_path, exe + "/content_uploads" );
    EXPECT_EQ( defaults.authentication_plugin, "" );

    MockAppConfig moved;
    moved.SetString( "Path", "/srv" );
    moved.SetString( "ContentUploadPath", "uploads" );
    moved.SetString( "AuthenticationPlugin", "ldap" );
    CapturedLog log;
    SOAPConfig const atSrv( moved );
    EXPECT_EQ( atSrv.plugin_folder_path, "/srv/plugins" );
    EXPECT_EQ( atSrv.http_folder_path, "/srv/http" );
    EXPECT_EQ( atSrv.soap_upload_folder_path, "/srv/SOAPUpload" );
    EXPECT_EQ( atSrv.content_upload_path, "/srv/uploads" );
    EXPECT_EQ( atSrv.authentication_plugin, "ldap" );
    // The key's default follows the root too; without the file the checksum is 0.
    EXPECT_EQ( atSrv.public_key_crc, 0u );
    EXPECT_TRUE( log.Contains( "/srv/korvel.pub" ) ) << log.AllText();

    moved.SetString( "PluginFolderPath", "/opt/plugins" );
    moved.SetString( "ContentUploadPath", "/data/uploads" );
    SOAPConfig const absolute( moved );
    EXPECT_EQ( absolute.plugin_folder_path, "/opt/plugins" );
    EXPECT_EQ( absolute.content_upload_path, "/data/uploads" );
}

TEST( SOAPConfigTest, TheKeyChecksumIsTheCRCOfTheKeyFileOrZero ) {
    char name[] = "/tmp/soapconfig-XXXXXX";
    std::string const folder = mkdtemp( name );
    StringToFile( "123456789", folder + "/korvel.pub" );
    StringToFile( "other", folder + "/other.pub" );
    MockAppConfig config;
    config.SetString( "Path", folder );
    EXPECT_EQ( SOAPConfig( config ).public_key_crc, 0xCBF43926u );
    config.SetString( "PublicKeyPath", folder + "/other.pub" );
    EXPECT_NE( SOAPConfig( config ).public_key_crc, 0xCBF43926u );
    EXPECT_NE( SOAPConfig( config ).public_key_crc, 0u );

    // A failure to read the key's setting costs the checksum only.
    FailingAppConfig failing( "PublicKeyPath" );
    failing.SetString( "Path", folder );
    CapturedLog log;
    SOAPConfig const failed( failing );
    EXPECT_EQ( failed.public_key_crc, 0u );
    EXPECT_EQ( failed.root_path, folder );
    EXPECT_TRUE( log.Contains( "Loading public key CRC failed:  - settings store closed" ) )
        << log.AllText();
    // Any other setting that cannot be read fails the whole configuration.
    EXPECT_THROW( SOAPConfig{ FailingAppConfig( "ContentUploadPath" ) }, DetailedException );
    boost::system::error_code ignored;
    boost::filesystem::remove_all( folder, ignored );
}

}  // namespace
