// SQLNetConfigRegistration.cpp - an agent's registration: admission under the connection limit,
// the admission checks, the network model and the reply closed by the agent's peer list.

#include <cctype>

#include "Foundation/Assertions.h"
#include "Messages/TimeCodecs.h"
#include "Network/SocketAddress.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Registration/AlwaysSendSensors.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Topology/NetworkConfig.h"

namespace {

bool Stopped( StopInterface* stop ) {
    return stop != nullptr && stop->IsStopped();
}

// The same address with another port.
ClientAddress WithPort( ClientAddress const& address, unsigned short port ) {
    SocketAddress first = address.Address();
    SetAddressPort( first, port );
    return ClientAddress( first, address.NATAddress() );
}

// The values of the content that one registration copies in one short read section.
struct CopiedContent {
    unsigned databaseEpochHash = 0;
    unsigned registrationAddressCount = 0;
    std::vector<EventID> stringRetries;
    unsigned actionInitialTtl = 0;
    unsigned sensorTtl = 0;
    unsigned sensorSuperHashNoTemp = 0;
    unsigned sensorSuperHash = 0;
};

}  // namespace

// Every loaded id above the agent's highest, or with highest 0 at most newest ids from the top
// (0: no limit); the lowest id is the smallest chosen, or the agent's highest when none is.
SQLNetConfig::IdsToSend SQLNetConfig::ChooseIds( std::string const& label,
                                                 std::set<unsigned> const& loaded,
                                                 unsigned highest,
                                                 unsigned newest,
                                                 char const* headLog,
                                                 char const* itemLog,
                                                 char const* countLog ) const {
    IdsToSend chosen;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        KORVEL_LOG( 80, label << ": " << headLog << highest );
        if ( highest == 0 && newest != 0 ) {
            for ( auto id = loaded.rbegin(); id != loaded.rend() && chosen.ids.size() < newest;
                  ++id ) {
                chosen.ids.insert( *id );
            }
        } else {
            chosen.ids.insert( loaded.upper_bound( highest ), loaded.end() );
        }
        for ( unsigned const id : chosen.ids ) {
            KORVEL_LOG( 80, label << ": " << itemLog << id );
        }
        chosen.lowest = chosen.ids.empty() ? highest : *chosen.ids.begin();
    }
    KORVEL_LOG( 80, label << ": " << countLog << chosen.ids.size() );
    return chosen;
}

void SQLNetConfig::RequestNetConfigHandler( RequestNetConfigMessage const& request,
                                            MessageEndpoint& endpoint,
                                            StopInterface* stop ) {
    std::string const label = MakeAgentLabel( request.hostName, request.address, endpoint );
    KORVEL_LOG( 40, "Begin Registration for " << label );
    AbsoluteTime const now = m_clock.Now();
    unsigned const inProgress = m_registrationConnectionCount.Get();
    if ( inProgress > m_registrationConnectionLimit.Get() ) {
        KORVEL_LOG( 0, "Over Registration Limit (cnt=" << inProgress
                                                        << "). Closing connection from " << label
                                                        << " at " << now );
        endpoint.Shutdown();
        return;
    }
    unsigned const count = m_registrationConnectionCount.Increment() + 1;
    KORVEL_LOG( 80, "Registering " << label << " at " << now << " (cnt=" << count << ")" );
    // A count that wrapped below 0 starts again from 0.
    auto const release = [this] {
        if ( m_registrationConnectionCount.Decrement() - 1 > 0x80000000u ) {
            m_registrationConnectionCount = 0;
        }
    };
    try {
        DoRegistration( now, request, endpoint, stop, label );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Registration failed for " << label << " Error: " << WhatOfCaughtException() );
        release();
        throw;
    }
    if ( m_countShutdownFlag.Get() != 0 ) {
        KORVEL_LOG( 80, label << ": Shutdown endpoint" );
        endpoint.Shutdown();
        release();
    } else {
        release();
        KORVEL_LOG( 80, label << ": Shutdown endpoint" );
        endpoint.Shutdown();
    }
}

void SQLNetConfig::DoRegistration( AbsoluteTime now,
                                   RequestNetConfigMessage const& request,
                                   MessageEndpoint& endpoint,
                                   StopInterface* stop,
                                   std::string const& label ) {
    ActivityCounters const& counters = request.counters;
    bool const noVersion = counters.Get( 37 ) == 0 && counters.Get( 38 ) == 0 &&
                           counters.Get( 39 ) == 0 && counters.Get( 40 ) == 0;
    unsigned const buildNumber = noVersion ? m_defaultClientBuildVersion.load() : counters.Get( 40 );
    KORVEL_LOG( 90, label << ": Build number " << buildNumber );

    KORVEL_LOG( 80, label << ": Update Write Database Buffer" );
    std::string const hostName = UpdateWriteDatabaseBuffer( request, endpoint, now );

    unsigned const clientKeyCrc = counters.Get( ActivityCounters::serverKeyChecksum );
    if ( clientKeyCrc != m_serverKeyCrc ) {
        KORVEL_LOG( 80, label << ": Mismatched public key detected:  clientCRC=" << clientKeyCrc
                              << " serverCRC=" << m_serverKeyCrc );
        DoBadPublicKey( now, request, endpoint, stop, label );
        return;
    }

    KORVEL_LOG( 80, label << ": Begin making copies" );
    CopiedContent copied;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        KORVEL_LOG( 80, label << ": Copy Blocks" );
        copied.databaseEpochHash = m_databaseEpochHash;
        copied.registrationAddressCount = m_registrationAddressCount;
        copied.stringRetries = m_stringRetries;
        copied.actionInitialTtl = m_actionInitialTtl;
        copied.sensorTtl = m_sensorTtl.Get();
        copied.sensorSuperHashNoTemp = m_sensorSuperHashNoTemp;
        copied.sensorSuperHash = m_sensorSuperHash;
    }

    if ( request.version != TheMinClientVersion() ) {
        DoBadVersion( now, request, endpoint, stop, label, false );
        return;
    }
    KORVEL_LOG( 80, label << ": Client Version Matches" );

    SensorSync sensorSync = ChooseSensorMode( request, buildNumber, copied.sensorSuperHash,
                                              copied.sensorSuperHashNoTemp );

    ClientAddress agent( request.address, endpoint.GetSendAddress().NATAddress() );
    unsigned short const reportedPort = GetAddressPort( agent.Address() );
    if ( m_networkConfig.IsIsolatedAddress( agent ) ) {
        agent = WithPort( agent, 0 );
    }

    AddressVector peers = m_networkConfig.GetCopyOfAddressVector( agent, copied.registrationAddressCount );
    unsigned nodeCount = 0;
    if ( request.databaseEpochHash == 0 || request.databaseEpochHash == copied.databaseEpochHash ) {
        if ( m_networkConfig.GetNodeCount( agent ) == 0 ) {
            m_networkConfig.AddNewClient( agent, now );
            nodeCount = RaiseEstimateForNewClient( counters.Get( ActivityCounters::computerID ) );
        } else {
            nodeCount = m_networkConfig.GetGlobalNodeCount();
        }
    } else {
        nodeCount = m_networkConfig.GetGlobalNodeCount();
    }
    if ( GetAddressPort( agent.Address() ) == 0 ) {
        for ( AddressPair& peer : peers ) {
            peer.first = WithPort( peer.first, 0 );
        }
    }
    if ( m_networkConfig.HasSeparatedSubnets() ) {
        KORVEL_LOG( 80, label << ": Check Separated Subnets" );
        unsigned const subnet = m_networkConfig.GetSeparatedSubnetId( agent );
        for ( AddressPair& peer : peers ) {
            if ( m_networkConfig.GetSeparatedSubnetId( peer.first ) != subnet ) {
                KORVEL_LOG( 90, label << ": Not Same Subnet" );
                peer.first = WithPort( peer.first, 0 );
            }
        }
    }
    KORVEL_LOG( 80, label << ": Network Config updated" );

    std::vector<CorrelationJob> correlationJobs;
    {
        MutexLock const lock = LockMutex( *m_stateMutex );
        DecrementAndCleanCorrelationJobs();
        correlationJobs = m_correlationJobs;
        if ( m_firstRegistrationTime.Seconds() == 0 ) {
            m_firstRegistrationTime = now;
        }
    }

    EscalateSensorSync( now, request, endpoint, label, sensorSync );
    KORVEL_LOG( 80, label << ": Copied sensors" );

    bool const periodic = request.reRegistration;
    IdsToSend const questions =
        periodic ? ChooseIds( label, m_questionIds, request.highestQuestionID == 0xFFFFFFFEu
                                                        ? 0u
                                                        : request.highestQuestionID,
                              101, "Add Questions, highest id: ", "Add Question: ",
                              "Questions to be returned: " )
                 : IdsToSend();
    IdsToSend const actions =
        periodic ? ChooseIds( label, m_actionIds, request.highestActionID, 0,
                              "Add Actions, highest id: ", "Add Action: ",
                              "Actions to be returned: " )
                 : IdsToSend();
    IdsToSend const actionStops =
        periodic ? ChooseIds( label, m_actionStopIds, request.highestActionStopID, 0,
                              "Add ActionStops, highest id: ", "Add ActionStop: ",
                              "ActionStops to be returned: " )
                 : IdsToSend();
    KORVEL_LOG( 80, label << ": End Making Copies" );
    std::string computerName = hostName;
    for ( char& c : computerName ) {
        c = static_cast<char>( std::tolower( static_cast<unsigned char>( c ) ) );
    }

    if ( !periodic ) {
        KORVEL_LOG( 80, label << ": Send ValueSystem" );
        if ( DoValueSystem( now, request, endpoint, stop, label, computerName ) ) {
            return;
        }
    } else if ( request.address.IsIP6Address() &&
                m_computerGroups.ComputerNeedsUpdatedGroups(
                    GetIP6PortAddress( request.address ).Address(), computerName ) ) {
        DoBadVersion( now, request, endpoint, stop, label, true );
        return;
    }

    if ( DoBadVersion( now, request, endpoint, stop, label, false ) || Stopped( stop ) ) {
        return;
    }
    if ( DoBadComputerID( now, request, endpoint, stop, label ) || Stopped( stop ) ) {
        return;
    }

    struct {
        char const* log;
        unsigned id;
        WhichLowestID which;
    } const lowest[] = {
        { "Send LowestActiveQID", questions.lowest, LowestQuestionID },
        { "Send LowestActiveAID", actions.lowest, LowestActionID },
        { "Send LowestActiveASID", actionStops.lowest, LowestActionStopID },
    };
    for ( auto const& kind : lowest ) {
        KORVEL_LOG( 80, label << ": " << kind.log );
        if ( DoLowestID( now, request, endpoint, stop, label, kind.id, kind.which, buildNumber ) ) {
            return;
        }
    }
    if ( counters.Get( 37 ) > 6 ) {
        KORVEL_LOG( 80, label << ": Send LowestActiveSID" );
        if ( DoLowestID( now, request, endpoint, stop, label, m_sensorStats.GetLowestActiveID(),
                         LowestStatsID, buildNumber ) ) {
            return;
        }
    }

    KORVEL_LOG( 80, label << ": Send Settings" );
    if ( DoSettings( now, request, endpoint, stop, label ) ) {
        return;
    }

    KORVEL_LOG( 80, label << ": Send Questions" );
    if ( DoQuestions( now, request, endpoint, stop, label, questions.ids ) ) {
        return;
    }
    KORVEL_LOG( 80, label << ": Send Actions" );
    if ( DoActions( now, request, endpoint, stop, label, actions.ids, copied.actionInitialTtl ) ) {
        return;
    }
    KORVEL_LOG( 80, label << ": Send ActionStops" );
    if ( DoActionStops( now, request, endpoint, stop, label, actionStops.ids,
                        copied.actionInitialTtl ) ) {
        return;
    }

    if ( periodic ) {
        KORVEL_LOG( 80, label << ": Send SensorStats" );
        DoSensorStats( request, endpoint );
    }

    if ( DoStringRetries( copied.stringRetries, endpoint, stop, label ) ) {
        return;
    }

    KORVEL_LOG( 80, label << ": Send Correlations" );
    if ( m_correlationsLoaded.Get() == 0 ) {
        KORVEL_LOG( 80, label << ": Skipped sending Correlations because not loaded." );
    } else if ( DoCorrelations( correlationJobs, endpoint, stop, label ) ) {
        return;
    }

    KORVEL_LOG( 80, label << ": Send Sensors" );
    if ( DoSensors( now, request, endpoint, stop, label, sensorSync.serverSuperHash,
                    sensorSync.triesExhausted, copied.sensorTtl, sensorSync.noTemp,
                    sensorSync.sendDeleteAll, sensorSync.sendAll || GetAlwaysSendSensorsFlag() != 0 ) ) {
        return;
    }

    SendNetworkConfiguration( now, endpoint, stop, label, agent, reportedPort, peers, nodeCount );
}

void SQLNetConfig::SendNetworkConfiguration( AbsoluteTime,
                                             MessageEndpoint& endpoint,
                                             StopInterface* stop,
                                             std::string const& label,
                                             ClientAddress const& agent,
                                             unsigned short reportedPort,
                                             AddressVector const& addressVector,
                                             unsigned nodeCount ) {
    KORVEL_LOG( 80, label << ": Send NetConfig" );
    KORVEL_ASSERT( addressVector.size() > 0 );
    RegistrationReply reply( m_messageSender, endpoint );
    for ( std::size_t i = 0; i < addressVector.size(); ++i ) {
        ClientAddress const& entry = addressVector[i].first;
        unsigned const index = static_cast<unsigned>( i );
        AddNetConfigMessage const message(
            1,
            entry == agent && GetAddressPort( entry.Address() ) == 0 ? WithPort( entry, reportedPort )
                                                                    : entry,
            addressVector[i].second, index );
        KORVEL_LOG( 40, label << ": SendAddNetConfig " << message.address.ToString() << " node "
                              << message.node << " index " << index );
        reply.Add( IntendedForClientControl(), message );
        if ( Stopped( stop ) ) {
            reply.Drop();
            return;
        }
    }
    EndNetConfigMessage const end( nodeCount, endpoint.GetSendAddress().NATAddress(), m_clock.Now() );
    KORVEL_LOG( 40, label << ": SendEndNetConfig count " << nodeCount << " local count "
                          << addressVector.size() );
    reply.Add( IntendedForClientControl(), end );
    reply.Flush();
    KORVEL_LOG( 80, label << ": Registration Completed" );
}
