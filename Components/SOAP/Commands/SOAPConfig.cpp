// SOAPConfig.cpp - the API's folders and key checksum from the settings.

#include "SOAP/Commands/SOAPConfig.h"

#include <boost/filesystem/path.hpp>

#include "Config/AppConfig.h"
#include "Foundation/CRC32.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/ProductNames.h"

SOAPConfig::SOAPConfig( AppConfig const& config )
    : root_path( config.GetStringOr( "Path", ExecutableInfo::GetExecutableFolderPath() ) ),
      plugin_folder_path( config.GetStringOr( "PluginFolderPath", root_path + "/plugins" ) ),
      http_folder_path( root_path + "/http" ),
      info_folder_path( root_path + "/info" ),
      soap_upload_folder_path( root_path + "/SOAPUpload" ) {
    std::string const upload = config.GetStringOr( "ContentUploadPath", "content_uploads" );
    content_upload_path =
        boost::filesystem::path( upload ).has_root_directory() ? upload : root_path + "/" + upload;
    authentication_plugin = config.GetStringOr( "AuthenticationPlugin", "" );
    std::string path;
    try {
        path = config.GetStringOr( "PublicKeyPath",
                                   root_path + "/" + GetServerKeyNameString() + ".pub" );
        public_key_crc = CRC32::CalculateFromFileSafely( path );
    } catch ( ... ) {
        KORVEL_LOG( 0,
                    "Loading public key CRC failed: " << path << " - " << WhatOfCaughtException() );
        public_key_crc = 0;
    }
}
