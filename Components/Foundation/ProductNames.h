// ProductNames.h - the names under which the product presents itself, in both of its editions.

#pragma once

#include <string>

// The same executable ships as the product's own edition and as Belvan's Lumerist edition; an
// executable whose file name begins with "l" or "L" is the Belvan edition.
enum class ProductEdition { Korvel, Belvan };

ProductEdition EditionOfExecutableName( std::string const& fileName );

// Every name of one edition; the settings-file paths that lie beside the executable start with
// its folder.
struct ProductNames {
    std::string companyName;
    std::string clientName;
    std::string linuxClientFolder;
    std::string serverName;
    std::string zoneServerName;
    std::string primaryDatabaseName;
    std::string archiveDatabaseName;
    std::string usePrimaryDatabaseName;
    std::string useArchiveDatabaseName;
    std::string serverKeyName;
    std::string soapNameSpace;
    std::string serverServiceName;
    std::string serverServiceDescription;
    std::string zoneServerServiceName;
    std::string zoneServerServiceDescription;
    std::string clientServiceName;
    std::string clientServiceDescription;
    std::string clientIniPath;
    std::string serverIniPath;
    std::string zoneServerIniPath;
    std::string zoneServerHubIniPath;
    std::string clientStatusIniPath;
    std::string clientValueSystemIniPath;
    std::string clientInstance;
};

ProductNames MakeProductNames( ProductEdition edition, std::string const& executableFolder );

// The getters below give this process's names. The edition and the executable's folder are read
// once, on the first call of any of them (from any thread); the strings never change afterwards.
std::string const& GetCompanyNameString();
std::string const& GetClientNameString();
std::string const& GetLinuxClientFolderString();
std::string const& GetServerNameString();
std::string const& GetZoneServerNameString();
std::string const& GetPrimaryDatabaseName();
std::string const& GetArchiveDatabaseName();
std::string const& GetUsePrimaryDatabaseName();
std::string const& GetUseArchiveDatabaseName();
// The base name of the server key files: the public key adds ".pub", the private key ".pvk".
std::string const& GetServerKeyNameString();
std::string const& GetSOAPNameSpaceString();
std::string const& GetServerServiceNameString();
std::string const& GetServerServiceDescriptionString();
std::string const& GetZoneServerServiceNameString();
std::string const& GetZoneServerServiceDescriptionString();
std::string const& GetClientServiceNameString();
std::string const& GetClientServiceDescriptionString();
// A bare file name; the INI migration looks for it in the executable's folder only.
std::string const& GetClientIniPath();
// Full paths in the executable's folder.
std::string const& GetServerIniPath();
std::string const& GetZoneServerIniPath();
// "<folder>/Hub<zone server file name>": a file beside the executable, not in a Hub folder.
std::string const& GetZoneServerHubIniPath();
// Bare file names, looked for in the executable's folder like GetClientIniPath().
std::string const& GetClientStatusIniPath();
std::string const& GetClientValueSystemIniPath();
std::string const& GetClientInstanceString();

// The Belvan edition's texts, whatever the executable's name.
std::string const& GetBelvanCompanyNameString();
std::string const& GetBelvanClientNameString();
std::string const& GetBelvanLinuxClientFolderString();
std::string const& GetBelvanServerNameString();
std::string const& GetBelvanZoneServerNameString();
std::string const& GetBelvanDatabaseNameString();
std::string const& GetBelvanDatabaseArchiveNameString();
std::string const& GetBelvanUseDatabaseNameString();
std::string const& GetBelvanUseDatabaseArchiveNameString();
std::string const& GetBelvanServerServiceNameString();
std::string const& GetBelvanServerServiceDescriptionString();
std::string const& GetBelvanZoneServerServiceNameString();
std::string const& GetBelvanZoneServerServiceDescriptionString();
std::string const& GetBelvanClientServiceNameString();
std::string const& GetBelvanClientServiceDescriptionString();
std::string const& GetBelvanClientIniPath();
std::string const& GetBelvanServerIniPath();
std::string const& GetBelvanZoneServerIniPath();
std::string const& GetBelvanClientStatusIniPath();
std::string const& GetBelvanClientValueSystemIniPath();
std::string const& GetBelvanClientInstanceString();
