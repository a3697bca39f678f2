// BuiltInSensors.cpp - the six sensors the agent answers itself: computer name and ID, IP
// addresses, action statuses, download progress and manual group membership.

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include <boost/filesystem.hpp>

#include "Client/Questions/HashedString.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/ValueSystem.h"
#include "Client/Sensors/PollingSensorGroup.h"
#include "Foundation/HostName.h"
#include "Foundation/IPAddressText.h"
#include "Foundation/LogStream.h"
#include "Network/HostAndPort.h"

void PollingSensorGroup::PushBuiltInReport( unsigned nodeAddress,
                                            std::uint32_t sensorHash,
                                            char const* sensorName,
                                            std::vector<std::string> const& values,
                                            AbsoluteTime now ) {
    ObservationLongevity const longevity{
        Interval<TimeDifference>{ TimeDifference( 2592000 ), TimeDifference( 2678400 ) },
        Interval<std::uint64_t>{ std::numeric_limits<std::uint64_t>::max(),
                                 std::numeric_limits<std::uint64_t>::max() } };
    ObservationReport report( nodeAddress, HashedString( sensorHash, sensorName ), longevity,
                              false );
    Observation observation;
    observation.observed = Interval<AbsoluteTime>{ now, now };
    observation.validity =
        Interval<AbsoluteTime>{ now - TimeDifference( 3600 ), now + TimeDifference( 3600 ) };
    for ( std::string const& text : values ) {
        std::uint32_t const hash = HashedString::HashWithCaseFlag( text, true );
        observation.values.push_back( ValueWithMultiplicity{ hash, 1.0 } );
        report.strings.insert( ObservedValue{ HashedString( hash, text ), {} } );
    }
    report.observations.push_back( std::move( observation ) );
    auto reports = std::make_shared<std::vector<ObservationReport>>();
    reports->push_back( std::move( report ) );
    ObservationReportProcessor processor = m_processor;
    m_mainSchedule.Push(
        [reports, processor]( WorkEvent const& event ) {
            if ( processor ) {
                processor( event, *reports );
            }
            return WorkReply();
        },
        -2.0 );
}

void PollingSensorGroup::GetComputerName( unsigned const& nodeAddress, Node&, AbsoluteTime now ) {
    if ( ( now - m_lastComputerNameTime ).Seconds() < 1.0 ) {
        return;
    }
    m_lastComputerNameTime = now;
    m_computerName = GetFQDN();
    if ( m_computerName == "null" ) {
        return;
    }
    PushBuiltInReport( nodeAddress, BuiltInSensorHash::ComputerName, "Computer Name",
                       { m_computerName }, now );
}

void PollingSensorGroup::GetComputerID( unsigned const& nodeAddress,
                                        Node& node,
                                        AbsoluteTime now ) {
    if ( ( now - m_lastComputerIDTime ).Seconds() < 1.0 ) {
        return;
    }
    m_lastComputerIDTime = now;
    m_computerIDText = std::to_string( node.address );
    PushBuiltInReport( nodeAddress, BuiltInSensorHash::ComputerID, "Computer ID",
                       { m_computerIDText }, now );
}

void PollingSensorGroup::GetIPAddress( unsigned const& nodeAddress, Node&, AbsoluteTime now ) {
    if ( ( now - m_lastIPAddressTime ).Seconds() < 1.0 ) {
        return;
    }
    m_lastIPAddressTime = now;
    std::vector<std::string> values;
    try {
        m_localAddresses = GetLocalAddresses();
        for ( IP6Address const& address : m_localAddresses ) {
            values.push_back( IPAddressToStringFriendly( address ) );
        }
    } catch ( DetailedException const& e ) {
        values.push_back( std::string( "KRV-Error: " ) + e.what() );
    }
    PushBuiltInReport( nodeAddress, BuiltInSensorHash::IPAddress, "IP Address", values, now );
}

void PollingSensorGroup::GetManualGroupMembership( unsigned const& nodeAddress,
                                                   Node&,
                                                   AbsoluteTime now,
                                                   ValueSystem const& valueSystem ) {
    if ( !m_manualGroupsFirstCall && ( now - m_lastManualGroupsTime ).Seconds() < 1.0 ) {
        return;
    }
    m_manualGroupsFirstCall = false;
    m_lastManualGroupsTime = now;
    std::vector<std::string> values;
    for ( auto const& [event, value] : valueSystem.EventValues() ) {
        if ( event.whatHash == 0 && !( value == 0 ) ) {
            values.push_back( std::to_string( event.valueHash ) );
        }
    }
    PushBuiltInReport( nodeAddress, BuiltInSensorHash::ManualGroupMembership,
                       "Manual Group Membership", values, now );
}

void PollingSensorGroup::GetActionStatuses( unsigned const& nodeAddress, Node&, AbsoluteTime now ) {
    if ( m_actionStatusesFirstCall ) {
        m_lastActionStatusesTime = now;
        m_actionStatusesFirstCall = false;
    }
    if ( !( ( now - m_lastActionStatusesTime ).Seconds() > 1800 ) &&
         !m_actions.GetStatusesChangedFlag() ) {
        return;
    }
    m_actions.ClearStatusesChangedFlag();
    m_lastActionStatusesTime = now;
    std::vector<std::string> values;
    for ( auto const& [id, status] : m_actions.GetCopyOfAllActionStatuses() ) {
        if ( m_actionStatusSensorInterval.Seconds() > ( now - status.time ).Seconds() ) {
            values.push_back( std::to_string( id ) + ":" + status.text );
        }
    }
    PushBuiltInReport( nodeAddress, BuiltInSensorHash::ActionStatuses, "Action Statuses", values,
                       now );
}

std::string ProgressValueText( std::string const& key, std::string const& content ) {
    std::istringstream in( content );
    std::uint64_t done = 0;
    std::uint64_t total = 1;
    if ( !( in >> done ) ) {
        done = 0;
    } else if ( !( in >> total ) ) {
        total = 1;
    }
    if ( !( done < total ) ) {
        done = total;
    }
    unsigned percentage = 0;
    if ( total != 0 ) {
        double const exact =
            std::ceil( static_cast<double>( done ) * 100.0 / static_cast<double>( total ) );
        percentage = static_cast<unsigned>( exact ) / 10 * 10;
    }
    return key + ":" + std::to_string( percentage );
}

std::string PollingSensorGroup::ReadProgress( std::string const& key,
                                              std::string const& path ) const {
    std::ifstream file( path, std::ios::binary );
    std::string content;
    if ( file ) {
        content.assign( std::istreambuf_iterator<char>( file ), std::istreambuf_iterator<char>() );
    }
    return ProgressValueText( key, content );
}

void PollingSensorGroup::GetDownloadStatuses( unsigned const& nodeAddress,
                                              Node&,
                                              AbsoluteTime now ) {
    namespace fs = boost::filesystem;
    std::vector<std::string> values;
    for ( fs::directory_iterator it( ProgressFolder() ), end; it != end; ++it ) {
        std::string const path = it->path().string();
        try {
            std::string const name = it->path().filename().string();
            std::size_t const mark = name.find( ".progress" );
            if ( fs::is_directory( it->status() ) || mark == std::string::npos ) {
                continue;
            }
            std::string const key = name.substr( 0, mark );
            auto const readTime =
                m_progressReadTimes.emplace( key, now - TimeDifference( 2 ) ).first;
            if ( ( now - readTime->second ).Seconds() > 1 ) {
                m_progressValues[key] = ReadProgress( key, path );
                readTime->second = now;
            }
            values.push_back( m_progressValues[key] );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to read download progress.  Path=" << path << " - "
                                                                      << WhatOfCaughtException() );
        }
    }
    PushBuiltInReport( nodeAddress, BuiltInSensorHash::DownloadStatuses, "Download Statuses",
                       values, now );
}
