// SOAPFileUploadManager.cpp - the API's file uploads (minimal until the upload command lands).

#include "SOAP/Server/SOAPFileUploadManager.h"

SOAPFileUploadManager::SOAPFileUploadManager( ThreadModel&,
                                              Clock&,
                                              StopInterface&,
                                              std::string const& uploadFolder,
                                              std::string const& downloadCacheFolder,
                                              std::string const& contentFolder,
                                              unsigned )
    : m_uploadFolder( uploadFolder ),
      m_downloadCacheFolder( downloadCacheFolder ),
      m_contentFolder( contentFolder ) {}

void UpdateUploadHostsTable( SQLConnector&, std::string const&, unsigned ) {}
