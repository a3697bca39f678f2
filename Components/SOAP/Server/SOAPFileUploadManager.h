// SOAPFileUploadManager.h - the API's file uploads in progress, and the record of where this
// server takes them. Minimal until the upload command lands: it keeps its folders and holds no
// uploads.

#pragma once

#include <string>

class Clock;
class SQLConnector;
class StopInterface;
class ThreadModel;

class SOAPFileUploadManager {
public:
    // The upload folder holds the part folders; finished files go to the download cache folder
    // (by hash) or the content folder (by destination name). The seed starts the upload ids.
    SOAPFileUploadManager( ThreadModel& threadModel,
                           Clock& clock,
                           StopInterface& stop,
                           std::string const& uploadFolder,
                           std::string const& downloadCacheFolder,
                           std::string const& contentFolder,
                           unsigned seed );

    SOAPFileUploadManager( SOAPFileUploadManager const& ) = delete;
    SOAPFileUploadManager& operator=( SOAPFileUploadManager const& ) = delete;

    std::string const& GetUploadFolder() const { return m_uploadFolder; }

    std::string const& GetDownloadCacheFolder() const { return m_downloadCacheFolder; }

    std::string const& GetContentFolder() const { return m_contentFolder; }

    bool UploadFileExists( unsigned ) const { return false; }

private:
    std::string m_uploadFolder;
    std::string m_downloadCacheFolder;
    std::string m_contentFolder;
};

// Records the server's upload address for the cluster: its cluster name (possibly with a ":port"
// suffix) and its API port. Records nothing until the upload command lands.
void UpdateUploadHostsTable( SQLConnector& connector,
                             std::string const& clusterName,
                             unsigned listenPort );
