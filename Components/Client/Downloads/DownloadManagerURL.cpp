// DownloadManagerURL.cpp - the URL side of the download manager: requests of local programs,
// their statuses, the mapping chunks and the request history.

#include <dirent.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_set>

#include <boost/filesystem/operations.hpp>

#include "Client/ActionEvaluationInterface.h"
#include "Client/Downloads/DownloadManager.h"
#include "Client/Downloads/UrlRequestHistory.h"
#include "Client/Questions/HashedString.h"
#include "Config/Posix/OwnerOnlyFile.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Download/URLHashCreator.h"
#include "Foundation/LogStream.h"
#include "Foundation/UnixFileSink.h"
#include "Messages/QueryMessage.h"
#include "Messages/StringHashMessage.h"
#include "Runtime/Clock.h"
#include "Runtime/Cryptosystem.h"
#include "Topology/NetworkConfig.h"

namespace fs = boost::filesystem;

namespace {

constexpr char NO_DOWNLOAD_NAME[] = "UrlRequestNoDownload";
constexpr char NOT_WHITE_LISTED[] = "URLNotWhiteListed";
constexpr char HISTORY_NAME[] = "UrlRequestHistory";
// How long a recorded error stays fresh: it is asked for again, and "URLNotWhiteListed" reads as
// still being validated.
constexpr double ERROR_FRESH_SECONDS = 60;
// The lifetime of a mapping download in the chunk collection.
constexpr double MAPPING_DOWNLOAD_SECONDS = 3600;
// One chunk buffer: the mapping download is its one mapping chunk.
constexpr std::uint64_t MAPPING_DOWNLOAD_SIZE = 65024;

// Removes what is at path without following a link: "Deleted", or "DeleteFailed".
std::string RemoveTarget( std::string const& path ) {
    boost::system::error_code error;
    fs::remove( path, error );
    return error ? "DeleteFailed" : "Deleted";
}

bool IsErrorEntry( URLMapDatabase::Entry const& entry ) {
    return entry.identifier == DownloadIdentifier();
}

// A decimal number as the process's global locale groups its digits.
std::string Decimal( std::uint64_t n ) {
    std::ostringstream text;
    text << n;
    return text.str();
}

// The held and expected bytes of a progress file; (0, 1) when they cannot be read.
std::pair<std::uint64_t, std::uint64_t> ReadProgress( std::string const& path ) {
    std::ifstream file( path, std::ios::binary );
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    if ( file >> done >> total ) {
        return { done, total };
    }
    return { 0, 1 };
}

// Answers PathExists for many paths: a folder asked about more than once is listed once and
// answers from its listing. A name a listing does not hold as such (empty, "." or "..") and a
// folder that cannot be listed are checked path by path.
class FolderListing {
public:
    bool Exists( std::string const& path ) {
        std::string::size_type const cut = path.rfind( '/' );
        std::string const name = cut == std::string::npos ? path : path.substr( cut + 1 );
        if ( name.empty() || name == "." || name == ".." ) {
            return DownloadManager::PathExists( path );
        }
        std::string const folder = cut == std::string::npos ? "."
                                   : cut == 0              ? "/"
                                                           : path.substr( 0, cut );
        Folder& known = m_folders[folder];
        if ( ++known.asked == 2 ) {
            known.listed = List( folder, known.names );
        }
        return known.listed ? known.names.count( name ) != 0 : DownloadManager::PathExists( path );
    }

private:
    struct Folder {
        unsigned asked = 0;
        bool listed = false;
        std::unordered_set<std::string> names;
    };

    static bool List( std::string const& folder, std::unordered_set<std::string>& names ) {
        DIR* const directory = ::opendir( folder.c_str() );
        if ( directory == nullptr ) {
            return false;
        }
        errno = 0;
        while ( dirent const* entry = ::readdir( directory ) ) {
            names.emplace( entry->d_name );
        }
        bool const complete = errno == 0;
        ::closedir( directory );
        if ( !complete ) {
            names.clear();
        }
        return complete;
    }

    std::map<std::string, Folder> m_folders;
};

}  // namespace

bool DownloadManager::PathExists( std::string const& path ) {
    boost::system::error_code ignored;
    return fs::exists( fs::symlink_status( path, ignored ) );
}

std::string DownloadManager::FileNameOfPath( std::string const& path ) {
    std::string::size_type const cut = path.find_last_of( "/\\" );
    return cut == std::string::npos ? path : path.substr( cut + 1 );
}

DownloadIdentifier DownloadManager::MakeRealDownload( DownloadIdentifier const& mapped,
                                                      std::string const& fileName ) {
    return DownloadIdentifier( fileName, GetChunkCollectionHashName(), mapped.RootChunkID(),
                               mapped.PlaneSizes() );
}

bool DownloadManager::ServerSupportsSignedURLChunks() const {
    return m_networkConfig.providedURLChunkAPIVersion.Get() != 0;
}

bool DownloadManager::IsValidEntry( URLMapDatabase::Entry const& entry ) const {
    return !ServerSupportsSignedURLChunks() || !entry.signedMessage.empty();
}

DownloadChunkID DownloadManager::MakeMappingChunkID( std::string const& url ) const {
    return MappingChunkIDOfHash( URLHashOf( url ) );
}

std::vector<unsigned char> DownloadManager::URLHashOf( std::string const& url ) {
    return URLHashCreator::CreateSHA504Hash( Range<unsigned char const*>(
        reinterpret_cast<unsigned char const*>( url.data() ),
        reinterpret_cast<unsigned char const*>( url.data() + url.size() ) ) );
}

DownloadChunkID DownloadManager::MappingChunkIDOfHash( std::vector<unsigned char> hash ) const {
    // The signed form is the same digest one byte shorter.
    if ( ServerSupportsSignedURLChunks() && hash.size() == URLHashCreator::kSHA504Size ) {
        hash.resize( URLHashCreator::kSHA496Size );
    }
    return DownloadChunkID( AllAsArray( hash ) );
}

DownloadIdentifier DownloadManager::MakeMappingDLID( DownloadChunkID const& chunkID ) const {
    return DownloadIdentifier( "url", GetChunkCollectionHashName(), chunkID,
                               { MAPPING_DOWNLOAD_SIZE } );
}

std::string DownloadManager::AddURLWanted( std::string const& url,
                                           std::string const& path,
                                           bool zip ) {
    std::string const fileName = FileNameOfPath( path );
    // The file name becomes the download's name and names its progress file: a name that could
    // never have one is refused before anything is recorded.
    (void)GetProgressFilePath( m_logsFolder, fileName );
    DownloadChunkID const chunkID = MakeMappingChunkID( url );
    DownloadIdentifier const mapping = MakeMappingDLID( chunkID );
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        if ( m_urlRequestSet.emplace( url, path ).second ) {
            m_historyDirty = true;
        }
        std::uint32_t const flag = zip ? 1 : 0;
        auto const found = m_zipFlagTable.find( path );
        if ( found == m_zipFlagTable.end() ) {
            m_zipFlagTable.emplace( path, flag );
            m_historyDirty = true;
            Potential<URLMapDatabase::Entry> const entry = m_urlMapDatabase->LookupByURL( url );
            if ( entry.Exists() && IsErrorEntry( entry.Get() ) ) {
                m_urlMapDatabase->ClearError( chunkID.AsRange() );
            }
        } else if ( found->second != flag ) {
            found->second = flag;
            m_historyDirty = true;
        }
    }
    // The server checks the URL against its white list and publishes its content.
    m_nodeSchedule.Push(
        [this, url]( WorkEvent const& event ) {
            if ( !event.flushing ) {
                StringHashMessage const report(
                    HashedString::CalculateHash( url ), url,
                    QueryMessage::ReservedSensorHash_URLWhiteListRequest,
                    QueryMessage::ReservedSensorHash_URLWhiteListRequest,
                    m_nodeOutput.StringReportTTL(), false, false );
                m_nodeOutput.ProcessStringReport( report );
            }
            WorkReply reply;
            reply.quit = event.flushing;
            return reply;
        },
        -2.0 );
    m_actionEvaluation.SetFileWanted( mapping, path );
    return "Requesting";
}

void DownloadManager::UpdateMappingCache( DownloadChunkID const& id,
                                          Range<unsigned char const*> data,
                                          URLChunkSource source ) {
    if ( ServerSupportsSignedURLChunks() && !URLHashCreator::IsURLHashSigned( id.size() ) ) {
        KORVEL_LOG( 40,
                    "Received unsigned URL chunk but server supports signed URL chunks. "
                    "Ignoring." );
        return;
    }
    std::lock_guard<std::mutex> const hold( m_dataLock );
    m_urlMapDatabase->AcceptURLChunk( id.AsRange(), data, m_signingKey.get(), source );
    Potential<URLMapDatabase::Entry> const found = m_urlMapDatabase->LookupByHash( id.AsRange() );
    if ( !found.Exists() ) {
        return;
    }
    // Answers nobody here asked for are kept only for peers.
    if ( !m_collection->RequestHistoryOfChunk( id ).wanted ) {
        return;
    }
    DownloadIdentifier const mapping = MakeMappingDLID( id );
    std::set<std::string> const paths = m_actionEvaluation.GetFileWantedPaths( mapping );
    if ( paths.empty() ) {
        return;
    }
    URLMapDatabase::Entry const& entry = found.Get();
    if ( IsErrorEntry( entry ) ) {
        AbsoluteTime const now = m_clock.Now();
        if ( entry.errorTime == AbsoluteTime( 0 ) ||
             !( now > entry.errorTime + TimeDifference( ERROR_FRESH_SECONDS ) ) ) {
            // A fresh error may be the server still fetching: ask for the chunk again.
            AbsoluteTime const expiration = now + TimeDifference( MAPPING_DOWNLOAD_SECONDS );
            m_collection->RemoveDownloadDeletingDataFile( mapping );
            m_collection->StartDownload( mapping, 0, { expiration, expiration } );
        } else if ( entry.errorText == NOT_WHITE_LISTED ) {
            m_actionEvaluation.ClearFilesWanted( mapping );
        }
        return;
    }
    m_actionEvaluation.ClearFilesWanted( mapping );
    std::string const fileName = FileNameOfPath( *paths.begin() );
    if ( fileName != NO_DOWNLOAD_NAME ) {
        m_actionEvaluation.SetFilesWanted( MakeRealDownload( entry.identifier, fileName ), paths );
    }
}

std::string DownloadManager::GetURLStatus( std::string const& url, std::string const& path ) {
    if ( PathExists( path ) ) {
        return "Completed";
    }
    std::vector<unsigned char> const hash = URLHashOf( url );
    Potential<URLMapDatabase::Entry> found;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        found = m_urlMapDatabase->LookupByHash(
            Range<unsigned char const*>( hash.data(), hash.data() + hash.size() ) );
    }
    return URLStatusOf( path, MakeMappingDLID( MappingChunkIDOfHash( hash ) ), found,
                        m_clock.Now(), PathExists,
                        [this] { return AvailableSpace( m_logsFolder ); } );
}

std::string DownloadManager::URLStatusOf( std::string const& path,
                                          DownloadIdentifier const& mapping,
                                          Potential<URLMapDatabase::Entry> const& found,
                                          AbsoluteTime now,
                                          std::function<bool( std::string const& )> const& exists,
                                          std::function<std::uint64_t()> const& space ) {
    bool const mappingWanted = m_actionEvaluation.GetFileWantedPaths( mapping ).count( path ) != 0;
    if ( !found.Exists() || !IsValidEntry( found.Get() ) ) {
        return mappingWanted ? "RequestingURL" : "NotFound";
    }
    URLMapDatabase::Entry const& entry = found.Get();
    if ( IsErrorEntry( entry ) ) {
        if ( entry.errorText != NOT_WHITE_LISTED ) {
            return entry.errorText;
        }
        return now > entry.errorTime + TimeDifference( ERROR_FRESH_SECONDS ) ? NOT_WHITE_LISTED
                                                                             : "ValidatingURL";
    }
    if ( now > entry.expiration && mappingWanted ) {
        return "RequestingURL";
    }
    std::string const fileName = FileNameOfPath( path );
    if ( fileName == NO_DOWNLOAD_NAME ) {
        return "URLIsAvailable(Size:" + Decimal( entry.identifier.DataSize() ) + ")";
    }
    DownloadIdentifier const real = MakeRealDownload( entry.identifier, fileName );
    bool const requested = m_actionEvaluation.GetFileWantedPaths( real ).count( path ) != 0;
    auto const notWantedStatus = [this, &real]( std::string const& retired,
                                                std::string const& other ) {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        return m_retiredDownloads.count( real ) != 0 ? retired : other;
    };
    std::string const progressPath = GetProgressFilePath( m_logsFolder, fileName );
    if ( !exists( progressPath ) ) {
        return requested ? "StartingDownload" : notWantedStatus( "Deleted", "NotRequested" );
    }
    try {
        std::uint64_t const available = space();
        auto const [done, total] = ReadProgress( progressPath );
        if ( done >= total ) {
            return requested ? "Copying" : notWantedStatus( "Deleted", "NotRequested" );
        }
        // Wide enough that a percentage of any 64-bit size is right.
        unsigned __int128 const percent = static_cast<unsigned __int128>( done ) * 100 / total;
        std::string status =
            "Downloading(" + Decimal( static_cast<std::uint64_t>( percent ) ) + "%)";
        if ( available / 2 < total ) {
            if ( done != 0 ) {
                status += "LowDiskSpace";
            } else {
                status = "NotEnoughDiskSpace";
            }
        }
        return requested ? status : notWantedStatus( "Canceled", "NotRequested" ) + status;
    } catch ( ... ) {
        return "Downloading";
    }
}

std::string DownloadManager::ClearURLWanted( std::string const& url, std::string const& path ) {
    DownloadChunkID const chunkID = MakeMappingChunkID( url );
    DownloadIdentifier const mapping = MakeMappingDLID( chunkID );
    AbsoluteTime const now = m_clock.Now();
    bool const mappingWanted = m_actionEvaluation.GetFileWantedPaths( mapping ).count( path ) != 0;
    Potential<URLMapDatabase::Entry> found;
    bool recorded = false;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        found = m_urlMapDatabase->LookupByHash( chunkID.AsRange() );
        recorded = m_urlRequestSet.count( { url, path } ) != 0;
    }
    // Only a target this URL was requested to fill is removed: a cancel must not become a way to
    // delete any file the agent can reach.
    bool const targetExists = recorded && PathExists( path );

    if ( found.Exists() && !IsErrorEntry( found.Get() ) &&
         FileNameOfPath( path ) != NO_DOWNLOAD_NAME ) {
        DownloadIdentifier const real =
            MakeRealDownload( found.Get().identifier, FileNameOfPath( path ) );
        bool const requested = m_actionEvaluation.GetFileWantedPaths( real ).count( path ) != 0;
        if ( requested ) {
            m_actionEvaluation.ClearFileWanted( real, path );
            std::lock_guard<std::mutex> const hold( m_dataLock );
            m_retiredDownloads.emplace( real, now );
        }
        if ( targetExists ) {
            return RemoveTarget( path );
        }
        if ( requested ) {
            return "DownloadCanceled";
        }
        std::lock_guard<std::mutex> const hold( m_dataLock );
        return m_retiredDownloads.count( real ) != 0 ? "Deleted" : "NotRequested";
    }

    if ( mappingWanted ) {
        m_actionEvaluation.ClearFileWanted( mapping, path );
    }
    if ( targetExists ) {
        return RemoveTarget( path );
    }
    if ( mappingWanted ) {
        return "URLRequestCanceled";
    }
    return found.Exists() ? found.Get().errorText : "NotFound";
}

std::vector<std::vector<std::string>> DownloadManager::GetURLStatuses() {
    std::vector<std::pair<std::string, std::string>> requests;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        requests.assign( m_urlRequestSet.begin(), m_urlRequestSet.end() );
    }
    // As GetURLStatus for each request, with the reads shared: one listing per folder instead
    // of a check per path, one hash per URL, one database read for every URL whose target is
    // missing, and the free space asked for once.
    FolderListing listing;
    auto const exists = [&listing]( std::string const& path ) { return listing.Exists( path ); };
    std::vector<bool> completed( requests.size() );
    std::vector<std::string const*> urls;
    std::vector<std::size_t> hashIndex( requests.size() );
    for ( std::size_t i = 0; i < requests.size(); ++i ) {
        completed[i] = exists( requests[i].second );
        if ( completed[i] ) {
            continue;
        }
        // The set is in URL order: a URL's requests follow one another.
        if ( urls.empty() || *urls.back() != requests[i].first ) {
            urls.push_back( &requests[i].first );
        }
        hashIndex[i] = urls.size() - 1;
    }
    std::vector<std::vector<unsigned char>> const hashes =
        URLHashCreator::CreateSHA504Hashes( urls );
    std::vector<Potential<URLMapDatabase::Entry>> found;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        found = m_urlMapDatabase->LookupByHashes( hashes );
    }
    AbsoluteTime const now = m_clock.Now();
    std::optional<std::uint64_t> available;
    auto const space = [this, &available] {
        if ( !available ) {
            available = AvailableSpace( m_logsFolder );
        }
        return *available;
    };
    std::vector<std::vector<std::string>> rows;
    rows.reserve( requests.size() );
    for ( std::size_t i = 0; i < requests.size(); ++i ) {
        std::string const& url = requests[i].first;
        std::string const& path = requests[i].second;
        std::string status = "Completed";
        if ( !completed[i] ) {
            std::size_t const h = hashIndex[i];
            try {
                status = URLStatusOf( path, MakeMappingDLID( MappingChunkIDOfHash( hashes[h] ) ),
                                      found[h], now, exists, space );
            } catch ( InvalidProgressFileName const& ) {
                // A request that can never be a download (from an old history) does not hide
                // the others.
                KORVEL_LOG( 0, "Skipping URL request with an invalid file name: " << path );
                continue;
            }
        }
        if ( FileNameOfPath( path ) == NO_DOWNLOAD_NAME ) {
            rows.push_back( { url, "[no download]", "[no download]", std::move( status ) } );
        } else {
            rows.push_back( { url, FileNameOfPath( path ), path, std::move( status ) } );
        }
    }
    return rows;
}

bool DownloadManager::CheckZipFlag( std::string const& path ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    auto const found = m_zipFlagTable.find( path );
    return found != m_zipFlagTable.end() && found->second != 0;
}

void DownloadManager::SaveUrlHistoryCacheIfDirty() {
    UrlRequestSet requests;
    ZipFlagTable zipFlags;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        if ( !m_historyDirty ) {
            return;
        }
        m_historyDirty = false;
        requests = m_urlRequestSet;
        zipFlags = m_zipFlagTable;
    }
    auto const retryLater = [this] {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        m_historyDirty = true;
    };
    std::string const temporary = m_tempFolder + HISTORY_NAME + ".tmp";
    boost::system::error_code ignored;
    try {
        std::ostringstream text( std::ios::binary );
        WriteUrlRequestHistory( text, requests, zipFlags );
        std::string const bytes = text.str();
        // A fresh file of the owner's alone; a link planted at the name is removed, not followed.
        fs::remove( temporary, ignored );
        if ( !Posix::CreateOwnerOnlyFile( temporary ) ) {
            throw DetailedException( "Cannot create " + temporary );
        }
        UnixFileSink sink( temporary, UnixFileSink::Append );
        sink.Write( Range<std::uint8_t const*>(
            reinterpret_cast<std::uint8_t const*>( bytes.data() ),
            reinterpret_cast<std::uint8_t const*>( bytes.data() + bytes.size() ) ) );
        sink.End();
    } catch ( ... ) {
        fs::remove( temporary, ignored );
        retryLater();
        return;
    }
    std::string const target = m_logsFolder + HISTORY_NAME;
    // Over the old file in one step: a crash leaves the old or the new history, never none.
    boost::system::error_code renameError;
    fs::rename( temporary, target, renameError );
    if ( renameError ) {
        fs::remove( temporary, ignored );
        retryLater();
    }
}

void DownloadManager::LoadUrlHistoryCache() {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    try {
        std::ifstream file;
        file.exceptions( std::ios::badbit | std::ios::failbit );
        file.open( m_logsFolder + HISTORY_NAME, std::ios::binary );
        ReadUrlRequestHistory( file, m_urlRequestSet, m_zipFlagTable );
    } catch ( ... ) {
        // What was read completely stays; a missing or damaged history starts empty.
    }
}
