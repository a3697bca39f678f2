// QuestionSensorGroup.h - the polling sensor group as question processing sees it.

#pragma once

#include "Client/Questions/QuestionServices.h"
#include "Client/Sensors/PollingSensorGroup.h"

// Forwards each operation to the group; same threads as the group.
class QuestionSensorGroup : public PollingSensorGroupInterface {
public:
    explicit QuestionSensorGroup( PollingSensorGroup& group ) : m_group( group ) {}

    bool GetSyncCompletedFlag() const override { return m_group.GetSyncCompletedFlag(); }

    std::string GetSensorNameFromHash( std::uint32_t hash ) const override {
        return m_group.GetSensorNameFromHash( hash );
    }

    void ScheduleOnDemand( std::uint32_t hash, std::uint32_t maximumDelaySeconds ) override {
        m_group.ScheduleOnDemand( hash, double( maximumDelaySeconds ) );
    }

    AbsoluteTime GetSensorEvaluationTime( std::uint32_t hash,
                                          AbsoluteTime defaultTime ) const override {
        return m_group.GetSensorEvaluationTime( hash, defaultTime );
    }

    void AddSensorWithParams( std::string const& text, AbsoluteTime expiration ) override {
        m_group.AddSensorWithParams( text, expiration );
    }

    void MergeSensorStatistics( QueryMessage314::SensorStatsRequest const& request,
                                QueryMessage314::SensorStatsResponse& response ) override {
        m_group.MergeSensorStatistics( request, response );
    }

    void GetDownloadStatuses( std::uint32_t address, Node& node, AbsoluteTime now ) override {
        m_group.GetDownloadStatuses( address, node, now );
    }

    void GetManualGroupMembership( std::uint32_t address,
                                   Node& node,
                                   AbsoluteTime now,
                                   ValueSystem& values ) override {
        m_group.GetManualGroupMembership( address, node, now, values );
    }

    void GetActionStatuses( std::uint32_t address, Node& node, AbsoluteTime now ) override {
        m_group.GetActionStatuses( address, node, now );
    }

    void GetIPAddress( std::uint32_t address, Node& node, AbsoluteTime now ) override {
        m_group.GetIPAddress( address, node, now );
    }

    void GetComputerName( std::uint32_t address, Node& node, AbsoluteTime now ) override {
        m_group.GetComputerName( address, node, now );
    }

    void GetComputerID( std::uint32_t address, Node& node, AbsoluteTime now ) override {
        m_group.GetComputerID( address, node, now );
    }

private:
    PollingSensorGroup& m_group;
};
