// SOAPConfig.h - the API's folders, authentication plug-in and the checksum of the server's
// public key, read once from the role's settings.

#pragma once

#include <cstdint>
#include <string>

class AppConfig;

// A plain value after construction. Folders derived from the root follow a configured "Path";
// none is created or checked here.
struct SOAPConfig {
    // Reads every member in order; a failure to read a setting passes to the caller, except in
    // working out the key's checksum, which is then 0 (logged).
    explicit SOAPConfig( AppConfig const& config );

    std::string root_path;
    std::string plugin_folder_path;
    std::string http_folder_path;
    std::string info_folder_path;
    std::string soap_upload_folder_path;
    std::string content_upload_path;
    std::string authentication_plugin;
    // CRC-32 of the public key file (PublicKeyPath), by which agents holding the current key are
    // told apart; 0 when the file cannot be read.
    std::uint32_t public_key_crc = 0;
};
