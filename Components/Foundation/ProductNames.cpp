// ProductNames.cpp - the names under which the product presents itself, in both of its editions.

#include "Foundation/ProductNames.h"

#include "Foundation/ExecutableInfo.h"

#define KORVEL_BELVAN_TEXT( getter, text )      \
    std::string const& getter() {               \
        static std::string const value( text ); \
        return value;                           \
    }

KORVEL_BELVAN_TEXT( GetBelvanCompanyNameString, "Belvan" )
KORVEL_BELVAN_TEXT( GetBelvanClientNameString, "Lumerist" )
KORVEL_BELVAN_TEXT( GetBelvanLinuxClientFolderString, "Lumerist" )
KORVEL_BELVAN_TEXT( GetBelvanServerNameString, "Lumerist Server" )
KORVEL_BELVAN_TEXT( GetBelvanZoneServerNameString, "Lumerist ZoneServer" )
KORVEL_BELVAN_TEXT( GetBelvanDatabaseNameString, "Lumerist" )
KORVEL_BELVAN_TEXT( GetBelvanDatabaseArchiveNameString, "Lumerist_Archive" )
KORVEL_BELVAN_TEXT( GetBelvanUseDatabaseNameString, "use Lumerist" )
KORVEL_BELVAN_TEXT( GetBelvanUseDatabaseArchiveNameString, "use Lumerist_Archive" )
KORVEL_BELVAN_TEXT( GetBelvanServerServiceNameString, "Belvan Lumerist Server" )
KORVEL_BELVAN_TEXT( GetBelvanServerServiceDescriptionString, "Belvan Lumerist Server Service" )
KORVEL_BELVAN_TEXT( GetBelvanZoneServerServiceNameString, "Belvan Lumerist ZoneServer" )
KORVEL_BELVAN_TEXT( GetBelvanZoneServerServiceDescriptionString,
                    "Belvan Lumerist ZoneServer Service" )
KORVEL_BELVAN_TEXT( GetBelvanClientServiceNameString, "Belvan Lumerist Client" )
KORVEL_BELVAN_TEXT( GetBelvanClientServiceDescriptionString, "Belvan Lumerist Client Service" )
KORVEL_BELVAN_TEXT( GetBelvanClientIniPath, "lmclient.ini" )
KORVEL_BELVAN_TEXT( GetBelvanServerIniPath, "lmserver.ini" )
KORVEL_BELVAN_TEXT( GetBelvanZoneServerIniPath, "lmzoneserver.ini" )
KORVEL_BELVAN_TEXT( GetBelvanClientStatusIniPath, "lmclient_status.ini" )
KORVEL_BELVAN_TEXT( GetBelvanClientValueSystemIniPath, "lmclient_value_system.ini" )
KORVEL_BELVAN_TEXT( GetBelvanClientInstanceString, "lmclient_instance" )

#undef KORVEL_BELVAN_TEXT

ProductEdition EditionOfExecutableName( std::string const& fileName ) {
    if ( !fileName.empty() && ( fileName[0] == 'l' || fileName[0] == 'L' ) ) {
        return ProductEdition::Belvan;
    }
    return ProductEdition::Korvel;
}

ProductNames MakeProductNames( ProductEdition edition, std::string const& executableFolder ) {
    std::string const folder = executableFolder + "/";
    std::string const hub = executableFolder + "/Hub";
    if ( edition == ProductEdition::Belvan ) {
        return ProductNames{
            .companyName = GetBelvanCompanyNameString(),
            .clientName = GetBelvanClientNameString(),
            .linuxClientFolder = GetBelvanLinuxClientFolderString(),
            .serverName = GetBelvanServerNameString(),
            .zoneServerName = GetBelvanZoneServerNameString(),
            .primaryDatabaseName = GetBelvanDatabaseNameString(),
            .archiveDatabaseName = GetBelvanDatabaseArchiveNameString(),
            .usePrimaryDatabaseName = GetBelvanUseDatabaseNameString(),
            .useArchiveDatabaseName = GetBelvanUseDatabaseArchiveNameString(),
            .serverKeyName = "serverKey",
            .soapNameSpace = "urn:KorvelSOAP",
            .serverServiceName = GetBelvanServerServiceNameString(),
            .serverServiceDescription = GetBelvanServerServiceDescriptionString(),
            .zoneServerServiceName = GetBelvanZoneServerServiceNameString(),
            .zoneServerServiceDescription = GetBelvanZoneServerServiceDescriptionString(),
            .clientServiceName = GetBelvanClientServiceNameString(),
            .clientServiceDescription = GetBelvanClientServiceDescriptionString(),
            .clientIniPath = GetBelvanClientIniPath(),
            .serverIniPath = folder + GetBelvanServerIniPath(),
            .zoneServerIniPath = folder + GetBelvanZoneServerIniPath(),
            .zoneServerHubIniPath = hub + GetBelvanZoneServerIniPath(),
            .clientStatusIniPath = GetBelvanClientStatusIniPath(),
            .clientValueSystemIniPath = GetBelvanClientValueSystemIniPath(),
            .clientInstance = GetBelvanClientInstanceString(),
        };
    }
    return ProductNames{
        .companyName = "Korvel",
        .clientName = "Korvel Client",
        .linuxClientFolder = "KorvelClient",
        .serverName = "Korvel Server",
        .zoneServerName = "Korvel ZoneServer",
        .primaryDatabaseName = "korvel",
        .archiveDatabaseName = "korvel_archive",
        .usePrimaryDatabaseName = "use korvel",
        .useArchiveDatabaseName = "use korvel_archive",
        .serverKeyName = "korvel",
        .soapNameSpace = "urn:KorvelSOAP",
        .serverServiceName = "Korvel Server",
        .serverServiceDescription = "Korvel Server",
        .zoneServerServiceName = "Korvel ZoneServer",
        .zoneServerServiceDescription = "Korvel ZoneServer",
        .clientServiceName = "Korvel Client",
        .clientServiceDescription = "Korvel Client",
        .clientIniPath = "KorvelClient.ini",
        .serverIniPath = folder + "KorvelServer.ini",
        .zoneServerIniPath = folder + "KorvelZoneServer.ini",
        .zoneServerHubIniPath = hub + "KorvelZoneServer.ini",
        .clientStatusIniPath = "KorvelClientStatus.ini",
        .clientValueSystemIniPath = "KorvelClientValueSystem.ini",
        .clientInstance = "KorvelClientInstance",
    };
}

namespace {

// Built under the once-only initialisation of a function-local static, so concurrent first
// callers all see the complete set.
ProductNames const& ProcessProductNames() {
    static ProductNames const names =
        MakeProductNames( EditionOfExecutableName( ExecutableInfo::GetFileName() ),
                          ExecutableInfo::GetExecutableFolderPath() );
    return names;
}

}  // namespace

#define KORVEL_PRODUCT_NAME( getter, member ) \
    std::string const& getter() {             \
        return ProcessProductNames().member;  \
    }

KORVEL_PRODUCT_NAME( GetCompanyNameString, companyName )
KORVEL_PRODUCT_NAME( GetClientNameString, clientName )
KORVEL_PRODUCT_NAME( GetLinuxClientFolderString, linuxClientFolder )
KORVEL_PRODUCT_NAME( GetServerNameString, serverName )
KORVEL_PRODUCT_NAME( GetZoneServerNameString, zoneServerName )
KORVEL_PRODUCT_NAME( GetPrimaryDatabaseName, primaryDatabaseName )
KORVEL_PRODUCT_NAME( GetArchiveDatabaseName, archiveDatabaseName )
KORVEL_PRODUCT_NAME( GetUsePrimaryDatabaseName, usePrimaryDatabaseName )
KORVEL_PRODUCT_NAME( GetUseArchiveDatabaseName, useArchiveDatabaseName )
KORVEL_PRODUCT_NAME( GetServerKeyNameString, serverKeyName )
KORVEL_PRODUCT_NAME( GetSOAPNameSpaceString, soapNameSpace )
KORVEL_PRODUCT_NAME( GetServerServiceNameString, serverServiceName )
KORVEL_PRODUCT_NAME( GetServerServiceDescriptionString, serverServiceDescription )
KORVEL_PRODUCT_NAME( GetZoneServerServiceNameString, zoneServerServiceName )
KORVEL_PRODUCT_NAME( GetZoneServerServiceDescriptionString, zoneServerServiceDescription )
KORVEL_PRODUCT_NAME( GetClientServiceNameString, clientServiceName )
KORVEL_PRODUCT_NAME( GetClientServiceDescriptionString, clientServiceDescription )
KORVEL_PRODUCT_NAME( GetClientIniPath, clientIniPath )
KORVEL_PRODUCT_NAME( GetServerIniPath, serverIniPath )
KORVEL_PRODUCT_NAME( GetZoneServerIniPath, zoneServerIniPath )
KORVEL_PRODUCT_NAME( GetZoneServerHubIniPath, zoneServerHubIniPath )
KORVEL_PRODUCT_NAME( GetClientStatusIniPath, clientStatusIniPath )
KORVEL_PRODUCT_NAME( GetClientValueSystemIniPath, clientValueSystemIniPath )
KORVEL_PRODUCT_NAME( GetClientInstanceString, clientInstance )

#undef KORVEL_PRODUCT_NAME
