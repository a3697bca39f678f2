// ComputerIdentity.cpp - computer-ID collision checks, the queues of last reports and their
// drain into the status cache, and the estimate raised by new agents.

#include <atomic>
#include <memory>

#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Messages/ContentMessages.h"
#include "Messages/MessageIntents.h"
#include "Messages/SignedPair.h"
#include "Network/MessageEndpoint.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Clock.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "SOAP/Caches/SOAPSystemStatusCache.h"
#include "SOAP/Commands/EstimatedTotal.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Topology/NetworkConfig.h"

namespace {

// Agents of these builds and of protocol versions up to this one are not checked.
constexpr unsigned kLastUncheckedProtocolVersion = 0x1000313;
constexpr unsigned kUncheckedBuildsFirst = 6000;
constexpr unsigned kUncheckedBuildsLast = 7000;
// Unsorted index entries folded into the sorted part beyond this many.
constexpr std::size_t kMaximumUnsortedIds = 100;

bool IsCheckedAgent( unsigned protocolVersion, unsigned buildNumber ) {
    return protocolVersion > kLastUncheckedProtocolVersion &&
           ( buildNumber < kUncheckedBuildsFirst || buildNumber > kUncheckedBuildsLast );
}

// The label of a report's log lines: host name, address, and the NAT address when it differs.
std::string MakeReportLabel( LastReportMessage const& report ) {
    std::string label = report.hostName + ": " + report.address.Address().ToString();
    try {
        SocketAddress const& address = report.address.Address();
        SocketAddress const& nat = report.address.NATAddress();
        bool const same = address.IsIP6Address() && nat.IsIP6Address() &&
                          address.Family().IP6( address.Storage() ).Address() ==
                              nat.Family().IP6( nat.Storage() ).Address();
        if ( !same ) {
            label += ":" + nat.ToString();
        }
    } catch ( ... ) {
    }
    return label;
}

}  // namespace

void SQLNetConfig::QueueReport( UnixInterlockedListOfPtrs<LastReportMessage>& list,
                                LastReportMessage const& report,
                                std::atomic<std::uint64_t>& dropped ) {
    list.Push( Owned<LastReportMessage*, DisposeByDeleting>( new LastReportMessage( report ) ) );
    std::uint64_t const twice = 2ull * m_estimatedNodeCount.load();
    std::uint64_t const bound = std::max<std::uint64_t>( twice, kMinimumReportBacklog );
    while ( list.Count() > bound ) {
        Owned<LastReportMessage*, DisposeByDeleting> const oldest = list.Pop();
        if ( oldest.Get() == nullptr ) {
            break;
        }
        dropped.fetch_add( 1 );
    }
}

std::uint32_t SQLNetConfig::GetStatusReportBacklog() const {
    return m_lastReportsForStatus->Count();
}

std::uint32_t SQLNetConfig::GetClusterReportBacklog() const {
    return m_lastReportsForCluster->Count();
}

void SQLNetConfig::DropClusterReportsForTesting() {
    FlushReports( *m_lastReportsForCluster );
}

std::vector<std::unique_ptr<LastReportMessage>> SQLNetConfig::FlushReports(
    UnixInterlockedListOfPtrs<LastReportMessage>& list ) {
    std::vector<std::unique_ptr<LastReportMessage>> reports;
    std::vector<LastReportMessage*> const flushed = list.Flush();
    reports.reserve( flushed.size() );
    for ( LastReportMessage* report : flushed ) {
        reports.emplace_back( report );
    }
    return reports;
}

unsigned SQLNetConfig::RaiseEstimateForNewClient( unsigned computerId ) {
    if ( computerId != 0 ) {
        {
            ReadLock const lock = LockForReading( *m_registrationLock );
            if ( m_countedComputerIds.contains( computerId ) ) {
                return m_estimatedNodeCount.load();
            }
        }
        WriteLock const lock = LockForWriting( *m_registrationLock );
        if ( !m_countedComputerIds.push_back_unique( computerId ) ) {
            return m_estimatedNodeCount.load();
        }
        if ( m_countedComputerIds.size() - m_countedComputerIds.sorted_count() >
             kMaximumUnsortedIds ) {
            m_countedComputerIds.sort_unique();
        }
    }
    unsigned const estimate = m_estimatedNodeCount.fetch_add( 1 ) + 1;
    m_networkConfig.SetGlobalNodeCount( estimate );
    SetEstimatedTotal( estimate );
    return estimate;
}

SQLNetConfig::IdentityCheck SQLNetConfig::CheckComputerID( unsigned computerId,
                                                           unsigned registrationCount,
                                                           bool fromRegistration,
                                                           std::string const& label ) {
    std::string const prefix = fromRegistration ? "CID_INFO: " : "CID_INFO: LastReport: ";
    IdentityCheck result;
    {
        ReadLock const lock = LockForReading( *m_registrationLock );
        auto const found = idToRegIndex.find( std::make_pair( computerId, 0u ) );
        if ( found != idToRegIndex.end() ) {
            std::size_t const regCountIndex = found->second;
            KORVEL_ASSERT( regCountIndex < m_regCountVector.size() );
            std::atomic_ref<unsigned> counter( m_regCountVector[regCountIndex] );
            unsigned const serverCount = counter.load();
            result.serverCount = serverCount;
            unsigned const tolerance = m_computerIdCollisionTolerance.load();
            if ( serverCount < registrationCount ) {
                // Only the agent's own registration may move its count on.
                if ( fromRegistration ) {
                    counter.store( registrationCount );
                }
                KORVEL_LOG( 40, prefix << computerId << ": " << label << ": OK, regcount is "
                                       << registrationCount
                                       << " and serverregcount=" << serverCount );
            } else if ( std::uint64_t( serverCount ) <=
                        std::uint64_t( tolerance ) + registrationCount ) {
                KORVEL_LOG( 40, prefix << computerId << ": " << label
                                       << ": WARNING: Would have sent BADComputerID message, "
                                          "because regcount is "
                                       << registrationCount << " and serverregcount=" << serverCount
                                       << " but ComputerIDCollisionTolerance is " << tolerance );
            } else {
                result.collision = true;
            }
            return result;
        }
    }
    if ( !fromRegistration ) {
        // A report names the ID on the agent's behalf; only its own registration enters it.
        KORVEL_LOG( 80, "LastReport: ComputerID " << computerId << " not known yet" );
        return result;
    }
    KORVEL_LOG( 40, label << ": New ComputerID being added." );
    WriteLock const lock = LockForWriting( *m_registrationLock );
    if ( idToRegIndex.find( std::make_pair( computerId, 0u ) ) == idToRegIndex.end() ) {
        idToRegIndex.push_back( std::make_pair( computerId, unsigned( m_regCountVector.size() ) ) );
        m_regCountVector.push_back( registrationCount );
        if ( idToRegIndex.size() - idToRegIndex.sorted_count() > kMaximumUnsortedIds ) {
            idToRegIndex.sort_unique();
        }
    }
    return result;
}

void SQLNetConfig::SendBadComputerIdReply( MessageEndpoint& endpoint ) {
    SendSignedSetting( endpoint, m_badComputerIdBlock );
}

bool SQLNetConfig::DoBadComputerID( AbsoluteTime,
                                    RequestNetConfigMessage const& request,
                                    MessageEndpoint& endpoint,
                                    StopInterface*,
                                    std::string const& label ) {
    unsigned const buildNumber = request.counters.Get( ActivityCounters::versionParts + 3 );
    if ( !IsCheckedAgent( request.version, buildNumber ) ) {
        return false;
    }
    if ( m_configLoaded.load() == 0 ) {
        KORVEL_LOG( 80, label << ": Computer ID check skipped because config not loaded." );
        return false;
    }
    unsigned const registrationCount = request.counters.Get( ActivityCounters::registrationCount );
    unsigned const computerId = request.counters.Get( ActivityCounters::computerID );
    if ( registrationCount == 0 || computerId == 0 ) {
        return false;
    }
    IdentityCheck const check = CheckComputerID( computerId, registrationCount, true, label );
    if ( !check.collision ) {
        return false;
    }
    KORVEL_LOG( 40, "CID_INFO: " << computerId << ": " << label
                                 << ": Sending BADComputerID message, because regcount is "
                                 << registrationCount << " and serverregcount is "
                                 << check.serverCount );
    SendBadComputerIdReply( endpoint );
    return true;
}

void SQLNetConfig::LastReportHandler( LastReportMessage const& report,
                                      MessageEndpoint& endpoint,
                                      StopInterface* ) {
    // The forwarded mark is trusted from the cluster's own servers alone.
    if ( RefuseStrangersForwardedReport( report, endpoint ) ) {
        return;
    }
    QueueReport( *m_lastReportsForStatus, report, m_droppedStatusReports );
    AbsoluteTime const now = m_clock.Now();
    if ( IsForwardedReport( report ) ) {
        // Forwarded by a cluster peer, which marks what it forwards: not forwarded again.
        RecordLastConnectData( m_clusterIncomingLastConnect, endpoint, now );
    } else {
        QueueReport( *m_lastReportsForCluster, report, m_droppedClusterReports );
    }
    // A report speaks for the agent without its signature: it neither enters the agent into the
    // network model nor raises the estimate, and a collision it shows resets no ID. The agent's
    // own registration does those.
    if ( m_configLoaded.load() == 0 ) {
        return;
    }
    unsigned const buildNumber = report.counters.Get( ActivityCounters::versionParts + 3 );
    unsigned const registrationCount = report.counters.Get( ActivityCounters::registrationCount );
    unsigned const computerId = report.counters.Get( ActivityCounters::computerID );
    if ( !IsCheckedAgent( report.clientVersion, buildNumber ) || registrationCount == 0 ||
         computerId == 0 ) {
        return;
    }
    std::string const label = MakeReportLabel( report );
    IdentityCheck const check = CheckComputerID( computerId, registrationCount, false, label );
    if ( check.collision ) {
        KORVEL_LOG( 40, "CID_INFO: LastReport: collision reported for ComputerID:"
                            << computerId << ": " << label << ": regcount is " << registrationCount
                            << " and serverregcount is " << check.serverCount
                            << "; left to the agent's own registration" );
    }
}

std::string SQLNetConfig::UpdateWriteDatabaseBuffer( RequestNetConfigMessage const& request,
                                                     MessageEndpoint& endpoint,
                                                     AbsoluteTime now ) {
    std::string hostName = request.hostName;
    ClientAddress const address( request.address, endpoint.GetSendAddress().NATAddress() );
    LastReportMessage const report( now, address, request.counters, request.HostName(),
                                    request.databaseEpochHash, request.version,
                                    endpoint.IsUsingTLS() );
    QueueReport( *m_lastReportsForCluster, report, m_droppedClusterReports );
    QueueReport( *m_lastReportsForStatus, report, m_droppedStatusReports );
    return hostName;
}

void SQLNetConfig::RunWriteDatabaseBuffer( StopInterface& stop ) {
    try {
        DoWriteDatabaseBuffer( stop );
    } catch ( ... ) {
        KORVEL_LOG( 0, "WriteDatabaseBuffer threw exception: " << WhatOfCaughtException() );
    }
}

void SQLNetConfig::DoWriteDatabaseBuffer( StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        return;
    }
    SOAPSystemStatusCache* statusCache = nullptr;
    {
        MutexLock const lock = LockMutex( *m_stateMutex );
        statusCache = m_statusCache;
    }
    if ( statusCache == nullptr ) {
        KORVEL_LOG( 80, "Skip write system status cache... pointer not set" );
        return;
    }
    std::vector<std::unique_ptr<LastReportMessage>> const reports =
        FlushReports( *m_lastReportsForStatus );
    KORVEL_LOG( 40, "Update system status cache, size=" << reports.size() );
    // Flush hands the newest first.
    for ( auto it = reports.rbegin(); it != reports.rend(); ++it ) {
        if ( stop.IsStopped() ) {
            break;
        }
        try {
            statusCache->Update( **it );
        } catch ( ... ) {
            KORVEL_LOG( 50, "Failed to update report client report in cache: "
                                << WhatOfCaughtException() );
        }
        KORVEL_LOG( 90, "updated system status cache for: " << ( *it )->hostName );
    }
    KORVEL_LOG( 80, "End write network config table" );
}

Potential<unsigned> SQLNetConfig::GetRegistrationCountForTesting( unsigned computerId ) const {
    ReadLock const lock = LockForReading( *m_registrationLock );
    auto const found = idToRegIndex.find( std::make_pair( computerId, 0u ) );
    if ( found == idToRegIndex.end() ) {
        return Potential<unsigned>();
    }
    return Potential<unsigned>( m_regCountVector.at( found->second ) );
}
