// RequestFileChunksHandler.cpp - the server's file-chunk service: its frame, settings and
// diagnostics, the intake and queues of chunk requests, and chunk sending.

#include "Server/FileChunks/RequestFileChunksHandler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Download/URLHashCreator.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/MessageIntents.h"
#include "Messages/ProvidedURLChunk.h"
#include "Network/DatagramLimits.h"
#include "Network/MessageEndpoint.h"
#include "Runtime/Clock.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "Server/FileChunks/KDownloaderRunner.h"
#include "Topology/MessageSender.h"
#include "Topology/NetworkTunables.h"
#include "XML/JSONWriter.h"

namespace {

// An index beyond every throttle table: the throttles' totals and defaults.
constexpr unsigned TOTALS = std::numeric_limits<unsigned>::max();

std::string HostOf( std::string const& entry ) {
    return TrimWhiteSpace( ToLowerASCIICopy( entry.substr( 0, entry.find( ':' ) ) ) );
}

// Whole seconds: NaN throws ConversionLostNaN<unsigned int, double>, the rest saturates.
unsigned WholeSeconds( TimeDifference limit ) {
    return Nearby<unsigned>( limit.Seconds() );
}

Pseudorandomizer Seeded( unsigned seed ) {
    Pseudorandomizer random;
    random.Reset( seed );
    return random;
}

// Makes a missing folder with exactly rwxr-x---, whatever the umask; a folder already there is
// left as it is.
void MakeServiceFolder( std::string const& path ) {
    if ( ::mkdir( path.c_str(), 0750 ) == 0 ) {
        (void)::chmod( path.c_str(), 0750 );
    } else if ( errno != EEXIST ) {
        KORVEL_LOG( 10, "Failed to create folder " << path << " - " << ErrnoToString( errno ) );
    }
}

// The address of the peer as the messages name it, else the connection's.
SocketAddress const& ThrottleAddressOf( MessageEndpoint const& endpoint ) {
    SocketAddress const& named = endpoint.GetDestinationAddress().Address();
    if ( &named.Family() != &NoSocketAddressFamily() ) {
        return named;
    }
    return endpoint.GetSendAddress().Address();
}

// Never throws: a failure is logged.
void ShutdownConnection( MessageEndpoint& endpoint ) {
    try {
        endpoint.Shutdown();
    } catch ( ... ) {
        KORVEL_LOG( 10, "RFCH: IOCPSocket(TryDest): Failed to shutdown connection to "
                            << endpoint.GetDestinationAddress().ToString() << " - "
                            << WhatOfCaughtException() );
    }
}

// The messages of one answer handed to the connection together: the frames on the wire are those
// of one send per message, in fewer sends. Without consolidation a message goes on its own.
class AnswerBatch {
public:
    AnswerBatch( MessageSender& sender, MessageEndpoint& endpoint )
        : m_sender( sender ), m_endpoint( endpoint ), m_buffer( 2 * ( MAX_DATAGRAM_ON_STREAM_SIZE + 2 ) ) {}

    void Add( ProvideChunkMessage const& message ) {
        SplitRange<std::uint8_t*> const free =
            SplitRange<std::uint8_t*>(
                Range<std::uint8_t*>( m_buffer.data(), m_buffer.data() + m_buffer.size() ) )
                .Advanced( m_fill );
        SplitRange<std::uint8_t*> const built =
            m_sender.BuildPayloadWithSize( m_endpoint, IntendedForClientControl(), message, free );
        if ( built.Fore().size() == m_fill ) {
            Flush();
            m_sender.Send( m_endpoint, IntendedForClientControl(), message );
            return;
        }
        m_fill = built.Fore().size();
        // What is left always holds one more record.
        if ( m_fill > MAX_DATAGRAM_ON_STREAM_SIZE + 2 ) {
            Flush();
        }
    }

    void Flush() {
        if ( m_fill != 0 ) {
            std::size_t const fill = m_fill;
            m_fill = 0;
            m_sender.SendMultipleWithoutAcks(
                Range<std::uint8_t const*>( m_buffer.data(), m_buffer.data() + fill ), m_endpoint );
        }
    }

private:
    MessageSender& m_sender;
    MessageEndpoint& m_endpoint;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_fill = 0;
};

void SaveMember( JSONWriter& writer, std::string const& name, std::string const& value ) {
    writer.StartObject( name );
    JSONSave( writer, value );
    writer.EndObject();
}

void SaveMember( JSONWriter& writer, std::string const& name, unsigned long const& value ) {
    writer.StartObject( name );
    JSONSave( writer, value );
    writer.EndObject();
}

void SaveMember( JSONWriter& writer, std::string const& name, AbsoluteTime const& value ) {
    writer.StartObject( name );
    JSONSave( writer, value );
    writer.EndObject();
}

// {"<container>": [{"Download": {...}}, ...]} in styled text.
std::string DownloadsJSON( std::string const& container,
                           std::vector<RequestFileChunksHandler::DownloadURLData> const& downloads,
                           unsigned verbosity ) {
    JSONWriter writer;
    writer.StartContainer( container );
    for ( RequestFileChunksHandler::DownloadURLData const& d : downloads ) {
        writer.StartObject( "Download" );
        SaveMember( writer, "url", d.url );
        JSONSave( writer, "package_file_id", unsigned( d.id ) );
        if ( verbosity >= 80 ) {
            SaveMember( writer, "hash", d.hash );
            SaveMember( writer, "download_identifier", d.download_identifier );
            JSONSave( writer, "download_seconds", unsigned( d.download_seconds ) );
            SaveMember( writer, "last_download_time", d.download_start_time );
            SaveMember( writer, "last_download_progress_time", d.download_progress_time );
            JSONSave( writer, "status", unsigned( d.download_status ) );
            SaveMember( writer, "bytes_read", static_cast<unsigned long>( d.bytes_downloaded ) );
            SaveMember( writer, "bytes_total", static_cast<unsigned long>( d.bytes_total ) );
        }
        writer.EndObject();
    }
    writer.EndContainer();
    return writer.GetString( true );
}

}  // namespace

std::string MakeNewHostList( std::string const& list, std::set<std::string> const& names ) {
    std::set<std::string> hosts;
    for ( std::string const& piece : MySplit( list, "," ) ) {
        if ( !piece.empty() ) {
            hosts.insert( HostOf( piece ) );
        }
    }
    for ( std::string const& name : names ) {
        hosts.insert( HostOf( name ) );
    }
    std::string joined;
    for ( std::string const& host : hosts ) {
        if ( host.empty() ) {
            continue;
        }
        if ( !joined.empty() ) {
            joined += ",";
        }
        joined += host;
    }
    return joined;
}

// ---- Frame, settings and diagnostics

RequestFileChunksHandler::RequestFileChunksHandler( Clock& clock,
                                                    ThreadModel& threadModel,
                                                    Network& network,
                                                    NetworkConfig& networkConfig,
                                                    AppConfig& config,
                                                    FileBufferCache& packageFileCache,
                                                    FileBufferCache& chunkFileCache,
                                                    std::string const& downloadDirectory,
                                                    KDownloaderRunner& downloaderRunner,
                                                    TimeDifference downloadTimeLimit,
                                                    unsigned bufferedTimeLimitSeconds,
                                                    unsigned sleepThresholdMilliseconds,
                                                    unsigned connectionLimit,
                                                    unsigned bytesPerSecondLimit,
                                                    unsigned chunksPerPart,
                                                    unsigned randomSeed,
                                                    unsigned chunkMessageInitialTTL,
                                                    SQLStringHashes& stringHashes,
                                                    DatabaseConnectionPool& databasePool,
                                                    DatagramOnStreamAcceptor& acceptor,
                                                    std::string const& throttleFilePath,
                                                    StopInterface& stopInterface,
                                                    ServerDiagnostics& diagnostics,
                                                    PrivateKey const& signingKey )
    : m_threadModel( threadModel ),
      m_network( network ),
      m_networkConfig( networkConfig ),
      m_config( config ),
      m_databasePool( databasePool ),
      m_packageFileCache( packageFileCache ),
      m_stringHashes( stringHashes ),
      m_downloadDirectory( downloadDirectory ),
      m_cacheDirectory( ( MakeServiceFolder( downloadDirectory ),
                          MakeServiceFolder( downloadDirectory + "/Cache" ),
                          downloadDirectory + "/Cache/" ) ),
      m_stopInterface( stopInterface ),
      m_mutex( threadModel.NewMutex( false ) ),
      m_requestListsLock( threadModel.NewReadWriteLock() ),
      m_clock( clock ),
      m_acceptor( acceptor ),
      m_chunksPerPart( chunksPerPart ),
      m_chunkMessageInitialTTL( chunkMessageInitialTTL ),
      m_collectionRandomizer( Seeded( randomSeed ) ),
      m_chunkCollection( GetChunkCollectionHashName(),
                         Owned<AuthenticationCreator*>( KorvelCryptosystem()->NewHashCreator(
                             GetChunkCollectionHashAlgorithm() ) ),
                         m_clock,
                         m_collectionRandomizer,
                         chunkFileCache,
                         m_cacheDirectory,
                         {} ),
      m_urlHashDownloads( m_clock, m_databasePool ),
      m_whiteListedURLCache( m_threadModel, m_clock, m_databasePool ),
      m_randomizer( Seeded( randomSeed ) ),
      m_downloaderRunner( downloaderRunner ),
      m_throttles( m_clock,
                   m_threadModel,
                   bytesPerSecondLimit,
                   connectionLimit,
                   WholeSeconds( downloadTimeLimit ),
                   bufferedTimeLimitSeconds,
                   sleepThresholdMilliseconds ),
      m_packageFileStatus( m_threadModel,
                           m_clock,
                           "Package File Status",
                           diagnostics.GetStatusRecorderConfiguration() ),
      m_diagnosticsVerbosity( diagnostics.GetDataVerbosity() ),
      m_lastDownloadQueue( m_threadModel ),
      m_lastTriggeredDownloads( m_threadModel ),
      m_lastCorrelatedDownloads( m_threadModel ),
      m_signingKey( signingKey.NewClone() ) {
    m_uploadHosts.push_back( "firstflag" );
    m_throttles.LoadThrottleSubnets( throttleFilePath, m_stopInterface );
    try {
        for ( unsigned i = 0; i < m_throttles.GetThrottleCount(); ++i ) {
            m_requestLists.push_back( new InterlockedList<ChunkRequest>() );
        }
    } catch ( ... ) {
        for ( InterlockedList<ChunkRequest>* list : m_requestLists ) {
            delete list;
        }
        throw;
    }
}

RequestFileChunksHandler::~RequestFileChunksHandler() {
    std::vector<InterlockedList<ChunkRequest>*> lists;
    lists.swap( m_requestLists );
    for ( InterlockedList<ChunkRequest>* list : lists ) {
        try {
            for ( ChunkRequest* request : list->Flush() ) {
                delete request;
            }
        } catch ( ... ) {
        }
        delete list;
    }
}

void RequestFileChunksHandler::SetSettings( TimeDifference downloadTimeLimit,
                                            unsigned bufferedTimeLimitSeconds,
                                            unsigned sleepThresholdMilliseconds,
                                            unsigned connectionLimit,
                                            unsigned bytesPerSecondLimit,
                                            unsigned chunksPerPart,
                                            unsigned chunkMessageInitialTTL,
                                            unsigned secondsPerChunkRequest,
                                            unsigned maxChunksPerRequest ) {
    unsigned const seconds = WholeSeconds( downloadTimeLimit );
    m_throttles.SetSettings( bytesPerSecondLimit, connectionLimit, seconds,
                             bufferedTimeLimitSeconds, sleepThresholdMilliseconds );
    m_chunksPerPart.exchange( chunksPerPart );
    m_chunkMessageInitialTTL.exchange( chunkMessageInitialTTL );
    m_secondsPerChunkRequest.exchange( secondsPerChunkRequest );
    m_maxChunksPerRequest.exchange( maxChunksPerRequest );
}

void RequestFileChunksHandler::SetSettings( NetworkTunables const& t ) {
    SetSettings( t.downloadTimeLimit.Get(), t.downloadBufferedTimeLimitSeconds.Get(),
                 t.downloadSleepThresholdInMilliseconds.Get(), t.downloadConnectionLimit.Get(),
                 t.downloadBytesPerSecondLimit.Get(), t.downloadChunksPerPart.Get(),
                 t.chunkMessageInitialTTL.Get(), t.secondsPerChunkRequest.Get(),
                 t.maxChunksPerRequest.Get() );
}

void RequestFileChunksHandler::SetDownloadSettings( TimeDifference stalledInterval,
                                                    unsigned processTimeoutSeconds,
                                                    unsigned initialRetrySeconds,
                                                    unsigned maxRetrySeconds,
                                                    unsigned maxProcessesPerBatch ) {
    m_initialRetrySeconds = initialRetrySeconds;
    m_maxRetrySeconds = maxRetrySeconds;
    m_maxDownloadProcessesPerBatch = maxProcessesPerBatch;
    m_downloadStalledIntervalSeconds = stalledInterval.Seconds();
    m_downloaderRunner.SetProcessTimeout( TimeDifference( processTimeoutSeconds ) );
}

void RequestFileChunksHandler::SetMaxClientDownloadInterval( TimeDifference interval ) {
    double const seconds = interval.Seconds();
    // NaN takes the floor as well.
    m_maxClientDownloadIntervalSeconds = !( seconds > 60 ) ? 60.0 : std::min( seconds, 604800.0 );
}

void RequestFileChunksHandler::GetDiagnostics( ServerDiagnosticData& data ) {
    unsigned const verbosity = data.GetVerbosity();
    m_diagnosticsVerbosity.exchange( verbosity );
    m_throttles.GetDiagnostics( data, true );
    data.AddKeyValue( "Last Download Queue Size", unsigned( m_lastDownloadQueueSize.load() ) );
    data.AddKeyValue( "Last Triggered Downloads Count", unsigned( m_lastTriggeredCount.load() ) );
    data.AddKeyValue( "Last Correlated Downloads Count", unsigned( m_lastCorrelatedCount.load() ) );
    // The recorder's own name has its blanks removed.
    std::string const statusName = "Package File Status";
    if ( verbosity <= 39 ) {
        data.AddKeyValue( statusName, m_packageFileStatus.GetLatestRecordStatus() );
        return;
    }
    data.AddKeyValue( statusName, m_packageFileStatus.GetLatestRecordSummary() );
    struct List {
        char const* key;
        char const* container;
        MutexGuarded<std::vector<DownloadURLData>>& downloads;
    } const lists[] = {
        { "Last Download Queue", "Queue", m_lastDownloadQueue },
        { "Last Triggered Downloads", "Triggered", m_lastTriggeredDownloads },
        { "Last Correlated Downloads", "Correlated", m_lastCorrelatedDownloads },
    };
    for ( List const& list : lists ) {
        std::string text;
        {
            auto const downloads = list.downloads.Lock();
            text = DownloadsJSON( list.container, *downloads, verbosity );
        }
        data.AddKeyValue( list.key, text, ServerDiagnosticData::FormatJSON );
    }
}

unsigned RequestFileChunksHandler::GetThrottleCount() const {
    return std::max( m_throttles.GetThrottleCount(), 1u );
}

std::vector<DownloadChunkID> RequestFileChunksHandler::TakePendingURLChunkRequests() {
    std::vector<DownloadChunkID> taken;
    MutexLock const lock = LockMutex( *m_mutex );
    taken.swap( m_pendingURLChunkRequests );
    return taken;
}

std::map<DownloadIdentifier, AbsoluteTime> RequestFileChunksHandler::LastRequestTimesForTesting() {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_lastRequestTimes;
}

void RequestFileChunksHandler::SetLastDownloadsForTesting(
    std::vector<DownloadURLData> const& queue,
    std::vector<DownloadURLData> const& triggered,
    std::vector<DownloadURLData> const& correlated ) {
    *m_lastDownloadQueue.Lock() = queue;
    m_lastDownloadQueueSize = std::uint32_t( queue.size() );
    *m_lastTriggeredDownloads.Lock() = triggered;
    m_lastTriggeredCount = std::uint32_t( triggered.size() );
    *m_lastCorrelatedDownloads.Lock() = correlated;
    m_lastCorrelatedCount = std::uint32_t( correlated.size() );
}

// ---- Intake and queues

InterlockedList<ChunkRequest>& RequestFileChunksHandler::RequestListOf( unsigned throttleIndex ) {
    if ( m_requestLists.empty() ) {
        return m_defaultRequestList;
    }
    return throttleIndex < m_requestLists.size() ? *m_requestLists[throttleIndex]
                                                 : *m_requestLists[0];
}

void RequestFileChunksHandler::RequestChunksMessageHandler( RequestChunksMessage const& message,
                                                            MessageEndpoint& endpoint,
                                                            StopInterface* ) {
    KORVEL_LOG( 40, "Handling RequestChunksMessage: " << message );
    unsigned const i = m_throttles.GetThrottleIndex( ThrottleAddressOf( endpoint ) );
    // Checked and counted in one step: a limit of L admits at most L waiting requests, however
    // many arrive at once.
    bool throttleFull = false;
    bool totalFull = false;
    unsigned count = 0;
    {
        std::lock_guard<std::mutex> const admission( m_admissionMutex );
        count = m_throttles.GetConnectionCount( i );
        throttleFull = count >= m_throttles.GetConnectionLimit( i );
        if ( !throttleFull ) {
            count = m_throttles.GetConnectionCount( TOTALS );
            totalFull = count >= m_throttles.GetConnectionLimit( TOTALS );
        }
        if ( !throttleFull && !totalFull ) {
            m_throttles.IncrementConnectionCount( i );
        }
    }
    if ( throttleFull ) {
        KORVEL_LOG( 40, "RFCH: Closing connection... throttle "
                            << i << " connection limit exceeded, connectionCount=" << count );
        RefuseRequest( endpoint );
        return;
    }
    if ( totalFull ) {
        KORVEL_LOG( 40, "RFCH: Closing connection... total connection limit exceeded, "
                        "connectionCount="
                            << count );
        RefuseRequest( endpoint );
        return;
    }
    try {
        PushChunkRequest( i, ChunkRequest( message, endpoint.GetSharedEndpoint(), m_clock.Now() ) );
    } catch ( ... ) {
        m_throttles.DecrementConnectionCount( i, 1 );
        throw;
    }
}

void RequestFileChunksHandler::PushChunkRequest( unsigned throttleIndex,
                                                 ChunkRequest const& request ) {
    ReadLock const lock = LockForReading( *m_requestListsLock );
    RequestListOf( throttleIndex )
        .Push( Owned<ChunkRequest*, DisposeByDeleting>( new ChunkRequest( request ) ) );
}

std::vector<ChunkRequest*> RequestFileChunksHandler::FlushChunkRequestBuffer(
    unsigned throttleIndex ) {
    ReadLock const lock = LockForReading( *m_requestListsLock );
    return RequestListOf( throttleIndex ).Flush();
}

void RequestFileChunksHandler::ProcessChunkRequests( unsigned i, StopInterface& stop ) {
    unsigned const s = m_clock.NowMonotonic().ToSeconds();
    if ( i == 0 && s != m_throttles.GetStartTimeInSeconds( TOTALS ) ) {
        m_throttles.ClearBytesSent( TOTALS );
        m_throttles.SetStartTimeInSeconds( TOTALS, s );
    }
    if ( s != m_throttles.GetStartTimeInSeconds( i ) ) {
        m_throttles.ClearBytesSent( i );
        m_throttles.SetStartTimeInSeconds( i, s );
    }
    std::vector<std::unique_ptr<ChunkRequest>> requests;
    unsigned n = 0;
    try {
        std::vector<ChunkRequest*> const taken = FlushChunkRequestBuffer( i );
        requests.reserve( taken.size() );
        for ( ChunkRequest* request : taken ) {
            requests.emplace_back( request );
        }
        n = Narrow<unsigned>( requests.size() );
        // The flush gives the newest first: served from the oldest.
        for ( auto request = requests.rbegin(); request != requests.rend(); ++request ) {
            std::unique_ptr<ChunkRequest> const served = std::move( *request );
            try {
                SendChunks( *served, *served->endpoint, &stop, served->receivedTime, i );
            } catch ( ... ) {
                KORVEL_LOG( 10, "RFCH:ProcessChunkRequests Caught exception: "
                                    << WhatOfCaughtException() << " sending chunks to "
                                    << served->endpoint->GetDestinationAddress().ToString() );
            }
        }
        m_throttles.DecrementConnectionCount( i, n );
    } catch ( ... ) {
        try {
            m_throttles.DecrementConnectionCount( i, n );
        } catch ( ... ) {
        }
    }
}

// ---- Sending

void RequestFileChunksHandler::SendMessage( MessageEndpoint& endpoint,
                                            ProvideChunkMessage const& message ) {
    MessageSender( m_networkConfig, m_stopInterface )
        .Send( endpoint, IntendedForClientControl(), message );
}

void RequestFileChunksHandler::RefuseRequest( MessageEndpoint& endpoint ) {
    ProvideChunkMessage const backoff( DownloadChunkID(), {}, m_secondsPerChunkRequest.load(), 0,
                                       false );
    try {
        SendMessage( endpoint, backoff );
    } catch ( ... ) {
        KORVEL_LOG( 10, "RFCH: Caught exception: " << WhatOfCaughtException()
                                                   << " sending backoff to "
                                                   << endpoint.GetDestinationAddress().ToString() );
    }
    ShutdownConnection( endpoint );
}

void RequestFileChunksHandler::SendChunks( RequestChunksMessage const& request,
                                           MessageEndpoint& endpoint,
                                           StopInterface* stop,
                                           AbsoluteTime receivedTime,
                                           unsigned i ) {
    auto const stopped = [stop] { return stop != nullptr && stop->IsStopped(); };
    AbsoluteTime now = m_clock.Now();
    MonotonicTime const start = MonotonicTime::FromSeconds( m_throttles.GetStartTimeInSeconds( i ) );
    double const timeLimit = m_throttles.GetTimeLimitInSeconds( i );
    double const bufferedTimeLimit = m_throttles.GetBufferedTimeLimitInSeconds( i );
    unsigned const backoffSeconds = m_secondsPerChunkRequest.load();
    unsigned const max = m_maxChunksPerRequest.load();
    if ( bufferedTimeLimit > ( now - receivedTime ).Seconds() ) {
        try {
            MessageSender sender( m_networkConfig, m_stopInterface );
            AnswerBatch batch( sender, endpoint );
            unsigned sent = 0;
            std::uint64_t bytes = 0;
            std::size_t urlChunks = 0;
            for ( DownloadChunkID const& id : request.chunks ) {
                bool const url = URLHashCreator::IsURLHash( id.size() );
                ProvideChunkMessage message;
                if ( !url || ++urlChunks <= kMaxURLChunksPerRequest ) {
                    try {
                        message = url ? ProvideURLChunk( id, now ) : ProvideChunk( id, now );
                    } catch ( ... ) {
                        KORVEL_LOG( 10, ( url ? "Caught Exception, Unable to provide URL chunk: "
                                              : "Caught Exception, Unable to provide chunk: " )
                                            << id << " - " << WhatOfCaughtException() );
                        message = ProvideChunkMessage();
                    }
                }
                if ( !message.data.empty() ) {
                    KORVEL_LOG( 40, "Send provide chunk " << message );
                    bytes += message.data.size();
                    m_throttles.IncrementBytesSent( i, unsigned( message.data.size() ) );
                    ++sent;
                    batch.Add( message );
                }
                if ( stopped() || sent >= max ) {
                    break;
                }
                m_throttles.SleepForBytesSent( i );
                now = m_clock.Now();
                KORVEL_LOG( 40, "Sent client file data of size (chunk): " << bytes );
                if ( stopped() ) {
                    break;
                }
                if ( ( m_clock.NowMonotonic() - start ).Seconds() > timeLimit ) {
                    break;
                }
            }
            if ( urlChunks > kMaxURLChunksPerRequest ) {
                KORVEL_LOG( 40, "RFCH: Left " << urlChunks - kMaxURLChunksPerRequest
                                              << " URL chunks of the request unanswered" );
            }
            if ( !stopped() ) {
                ProvideChunkMessage const backoff( DownloadChunkID(), {}, backoffSeconds, 0,
                                                   false );
                KORVEL_LOG( 40, "Send backoff provide chunk " << backoffSeconds );
                batch.Add( backoff );
            }
            batch.Flush();
        } catch ( ... ) {
            KORVEL_LOG( 10, "RFCH: Caught exception: "
                                << WhatOfCaughtException() << " sending chunkes to "
                                << endpoint.GetDestinationAddress().ToString() );
        }
    }
    ShutdownConnection( endpoint );
}

ProvideChunkMessage RequestFileChunksHandler::ProvideChunk( DownloadChunkID const& id,
                                                            AbsoluteTime now ) {
    std::shared_ptr<std::vector<std::uint8_t> const> bytes;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        auto const hot = m_hotChunkIndex.find( id );
        if ( hot != m_hotChunkIndex.end() && m_chunkCollection.HasChunk( id ) ) {
            m_hotChunks.splice( m_hotChunks.begin(), m_hotChunks, hot->second );
            bytes = hot->second->second;
        } else {
            m_chunkBuffer.resize( kChunkBufferSize );
            DownloadChunkRequestHistory history;
            history.wanted = true;
            std::size_t const filled =
                m_chunkCollection
                    .ProvideChunk( Range<std::uint8_t*>( m_chunkBuffer.data(),
                                                         m_chunkBuffer.data() + m_chunkBuffer.size() ),
                                   id, history )
                    .Fore()
                    .size();
            m_chunkBuffer.resize( filled );
            bytes = std::make_shared<std::vector<std::uint8_t> const>( m_chunkBuffer );
            Remember( id, bytes );
        }
        for ( DownloadIdentifier const& download :
              m_chunkCollection.GetDownloadIdentifiersWithChunk( id ) ) {
            m_lastRequestTimes[download] = now;
        }
    }
    unsigned const ttl = m_chunkMessageInitialTTL.load();
    return ProvideChunkMessage( id, *bytes, ttl, ttl, false );
}

void RequestFileChunksHandler::Remember(
    DownloadChunkID const& id,
    std::shared_ptr<std::vector<std::uint8_t> const> const& bytes ) {
    auto const known = m_hotChunkIndex.find( id );
    if ( known != m_hotChunkIndex.end() ) {
        m_hotChunks.erase( known->second );
        m_hotChunkIndex.erase( known );
    }
    if ( bytes->empty() ) {
        return;
    }
    if ( m_hotChunks.size() >= kHotChunks ) {
        m_hotChunkIndex.erase( m_hotChunks.back().first );
        m_hotChunks.pop_back();
    }
    m_hotChunks.emplace_front( id, bytes );
    m_hotChunkIndex[id] = m_hotChunks.begin();
}

bool RequestFileChunksHandler::IsWhiteListedUnknownURL( DownloadChunkID const& id,
                                                        std::string const& key ) {
    MonotonicTime const now = m_clock.NowMonotonic();
    {
        std::lock_guard<std::mutex> const hold( m_urlMapMutex );
        auto const known = m_unknownURLHashes.find( key );
        if ( known != m_unknownURLHashes.end() && now < known->second.expiry ) {
            return known->second.whiteListed;
        }
    }
    // The white list locks itself and reads the database without its locks.
    bool const whiteListed = m_whiteListedURLCache.IsWhiteListed( id );
    std::lock_guard<std::mutex> const hold( m_urlMapMutex );
    if ( m_unknownURLHashes.size() >= kMaxUnknownURLHashes ) {
        for ( auto entry = m_unknownURLHashes.begin(); entry != m_unknownURLHashes.end(); ) {
            entry = now < entry->second.expiry ? std::next( entry )
                                               : m_unknownURLHashes.erase( entry );
        }
        if ( m_unknownURLHashes.size() >= kMaxUnknownURLHashes ) {
            m_unknownURLHashes.clear();
        }
    }
    m_unknownURLHashes[key] = UnknownURLHash{ now + TimeDifference( kUnknownURLHashSeconds ),
                                              whiteListed };
    return whiteListed;
}

void RequestFileChunksHandler::AddPendingURLChunkRequest( DownloadChunkID const& id ) {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_pendingURLChunkRequests.size() >= kMaxPendingURLChunkRequests ||
         std::find( m_pendingURLChunkRequests.begin(), m_pendingURLChunkRequests.end(), id ) !=
             m_pendingURLChunkRequests.end() ) {
        return;
    }
    m_pendingURLChunkRequests.push_back( id );
}

ProvideChunkMessage RequestFileChunksHandler::ProvideURLChunk( DownloadChunkID const& id,
                                                               AbsoluteTime now ) {
    Range<std::uint8_t const*> const hash = id.AsRange();
    std::string const key = URLHashKey( HexEncode( hash ) );
    Potential<URLHashDownloadsMap::Entry> entry;
    bool unknown = false;
    {
        std::lock_guard<std::mutex> const hold( m_urlMapMutex );
        auto const known = m_unknownURLHashes.find( key );
        unknown = known != m_unknownURLHashes.end() &&
                  m_clock.NowMonotonic() < known->second.expiry;
        if ( !unknown ) {
            // May read the database; the handler mutex is not held.
            entry = m_urlHashDownloads.LookupByHash( hash );
        }
    }
    std::string text;
    DownloadIdentifier identifier;
    AbsoluteTime time = now;
    if ( entry.Exists() ) {
        TimeDifference const cap = GetMaxClientDownloadInterval();
        TimeDifference d = std::min( cap, entry.Get().downloadSeconds );
        if ( d.Seconds() == 0 ) {
            d = cap;
        }
        text = entry.Get().source;
        identifier = entry.Get().downloadIdentifier;
        time = now + d;
    } else if ( IsWhiteListedUnknownURL( id, key ) ) {
        AddPendingURLChunkRequest( id );
        text = "URLValidatedButNotYetAvailable";
    } else {
        text = "URLNotWhiteListed";
    }
    std::vector<std::uint8_t> buffer( kChunkBufferSize );
    SplitRange<std::uint8_t*> out( Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    if ( URLHashCreator::IsURLHashSigned( id.size() ) ) {
        Owned<AuthenticationCreator*, DisposeByDeleting> const signer(
            m_signingKey->NewSigner( GetProtocol314Hash() ) );
        out = SerializeURLChunkWithSig( out, hash, text, identifier, time, *signer,
                                        ProvidedURLChunkAPIVersions::V2 );
    } else {
        out = SerializeURLChunkNoSig( out, text, identifier, time );
    }
    buffer.resize( out.Fore().size() );
    unsigned const ttl = m_chunkMessageInitialTTL.load();
    return ProvideChunkMessage( id, buffer, ttl, ttl, false );
}
