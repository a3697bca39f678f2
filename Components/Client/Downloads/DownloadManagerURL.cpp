// DownloadManagerURL.cpp - the URL side of the download manager: requests of local programs,
// their statuses, the mapping chunks and the request history.

#include "Client/Downloads/DownloadManager.h"

std::string DownloadManager::AddURLWanted( std::string const&, std::string const&, bool ) {
    return "Requesting";
}

std::string DownloadManager::ClearURLWanted( std::string const&, std::string const& ) {
    return "NotFound";
}

std::string DownloadManager::GetURLStatus( std::string const&, std::string const& ) {
    return "NotFound";
}

std::vector<std::vector<std::string>> DownloadManager::GetURLStatuses() {
    return {};
}

bool DownloadManager::CheckZipFlag( std::string const& path ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    auto const found = m_zipFlagTable.find( path );
    return found != m_zipFlagTable.end() && found->second != 0;
}

void DownloadManager::UpdateMappingCache( DownloadChunkID const&, Range<unsigned char const*> ) {}

void DownloadManager::SaveUrlHistoryCacheIfDirty() {}

void DownloadManager::LoadUrlHistoryCache() {}

bool DownloadManager::ServerSupportsSignedURLChunks() const {
    return false;
}

bool DownloadManager::IsValidEntry( URLMapDatabase::Entry& ) const {
    return true;
}

DownloadChunkID DownloadManager::MakeMappingChunkID( std::string const& ) const {
    return DownloadChunkID();
}

DownloadIdentifier DownloadManager::MakeMappingDLID( DownloadChunkID const& ) const {
    return DownloadIdentifier();
}
