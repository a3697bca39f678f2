// ReportMessages.h - the agent's registration request, chunk requests, reported log lines, and
// the file report and file chunk request messages.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Download/DownloadChunkID.h"
#include "Logging/ActivityCounters.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/SensorHashSet.h"
#include "Network/SocketAddress.h"

class LogStream;

// Versions up to this one wrote the registration request without the action and action-stop
// IDs.
constexpr std::uint32_t kLastShortNetConfigVersion = 0x1000091;

// What an agent has and lacks, sent when it registers. Owns its host name.
class RequestNetConfigMessage {
public:
    RequestNetConfigMessage() = default;
    // A super sensor hash of 0 is computed from a set that covers the whole hash space.
    RequestNetConfigMessage( SocketAddress address,
                             Text<UTF8> hostName,
                             unsigned int version,
                             ActivityCounters counters,
                             bool reRegistration,
                             unsigned int highestQuestionID,
                             unsigned int highestActionID,
                             unsigned int highestActionStopID,
                             unsigned int highestSensorStatsID,
                             SensorHashSet const& sensorHashSet,
                             unsigned int databaseEpochHash,
                             unsigned int settingsHash,
                             unsigned int valuesHash,
                             unsigned int superSensorHash );

    SocketAddress address;
    std::string hostName;
    unsigned int version = 0;
    ActivityCounters counters;
    bool reRegistration = false;
    unsigned int highestQuestionID = 0;
    unsigned int highestActionID = 0;
    unsigned int highestActionStopID = 0;
    unsigned int highestSensorStatsID = 0;
    SensorHashSet sensorHashSet;
    unsigned int databaseEpochHash = 0;
    unsigned int settingsHash = 0;
    unsigned int valuesHash = 0;
    unsigned int superSensorHash = 0;

    Text<UTF8> HostName() const { return MakeUTF8Text( hostName ); }

    friend bool operator==( RequestNetConfigMessage const& a, RequestNetConfigMessage const& b );
};

// The chunks a peer wants, travelling along the ring.
class RequestChunksMessage {
public:
    RequestChunksMessage() = default;

    RequestChunksMessage( std::vector<DownloadChunkID> const& chunks,
                          unsigned initttl,
                          unsigned ttl,
                          bool reverse )
        : chunks( chunks ), ttl( ttl ), initttl( initttl ), reverse( reverse ) {}

    std::vector<DownloadChunkID> chunks;
    unsigned ttl = 0;
    unsigned initttl = 0;
    bool reverse = false;

    friend bool operator==( RequestChunksMessage const&, RequestChunksMessage const& ) = default;
};

// "Request chunks msg, chunkcnt=<n> initttl=<i> ttl=<t> reverse=<true|false>".
LogStream& operator<<( LogStream& stream, RequestChunksMessage const& message );

// One log line reported to the server. Owns its text.
class ReportLogMessage {
public:
    ReportLogMessage() = default;

    explicit ReportLogMessage( Text<UTF8> text ) : text( text.begin(), text.end() ) {}

    std::string text;

    friend bool operator==( ReportLogMessage const&, ReportLogMessage const& ) = default;
};

// Codable, but sent and handled by nothing. Owns its text.
class ReportFileMessage {
public:
    ReportFileMessage() = default;

    ReportFileMessage( Text<UTF8> text, unsigned int number )
        : text( text.begin(), text.end() ), number( number ) {}

    std::string text;
    unsigned int number = 0;

    friend bool operator==( ReportFileMessage const&, ReportFileMessage const& ) = default;
};

// Codable, but sent and handled by nothing.
class RequestFileChunks {
public:
    RequestFileChunks() = default;

    RequestFileChunks( std::string const& name, std::vector<unsigned char> const& bytes )
        : name( name ), bytes( bytes ) {}

    std::string name;
    std::vector<unsigned char> bytes;

    friend bool operator==( RequestFileChunks const&, RequestFileChunks const& ) = default;
};

// Address, version, re-registration, the IDs (the action IDs only above the short-form
// version), the four hashes, the counters, the sensor hash set, the host name, then the highest
// sensor statistics ID, which reads as 0xFFFFFFFF when the input ends before it.
template <>
struct FieldOperator<HypothesisProtocol_1, RequestNetConfigMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            RequestNetConfigMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 RequestNetConfigMessage& message );
};

// ttl, initttl, reverse as one octet, the count, then each ID with its 8-bit length. IDs are
// read one at a time, so a count beyond the input fails without reserving for it.
template <>
struct FieldOperator<HypothesisProtocol_1, RequestChunksMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            RequestChunksMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 RequestChunksMessage& message );
};

template <>
struct FieldOperator<HypothesisProtocol_1, ReportLogMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            ReportLogMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 ReportLogMessage& message );
};

// The number, then the text.
template <>
struct FieldOperator<HypothesisProtocol_1, ReportFileMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            ReportFileMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 ReportFileMessage& message );
};

// The name, the byte count, then the bytes.
template <>
struct FieldOperator<HypothesisProtocol_1, RequestFileChunks> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            RequestFileChunks const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 RequestFileChunks& message );
};
