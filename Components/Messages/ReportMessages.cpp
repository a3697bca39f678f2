// ReportMessages.cpp - codecs of the registration request, chunk requests and reports.

#include "Messages/ReportMessages.h"

#include "Download/DownloadProtocol.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Messages/RingMessages.h"
#include "Messages/TimeCodecs.h"

namespace {

using HypothesisFields::Get;
using HypothesisFields::Put;

bool SameCounters( ActivityCounters const& a, ActivityCounters const& b ) {
    for ( unsigned word = 0; word < ActivityCounters::kWordCount; ++word ) {
        if ( a.Get( word ) != b.Get( word ) ) {
            return false;
        }
    }
    return true;
}

}  // namespace

RequestNetConfigMessage::RequestNetConfigMessage( SocketAddress address,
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
                                                  unsigned int superSensorHash )
    : address( address ),
      hostName( hostName.begin(), hostName.end() ),
      version( version ),
      counters( counters ),
      reRegistration( reRegistration ),
      highestQuestionID( highestQuestionID ),
      highestActionID( highestActionID ),
      highestActionStopID( highestActionStopID ),
      highestSensorStatsID( highestSensorStatsID ),
      sensorHashSet( sensorHashSet ),
      databaseEpochHash( databaseEpochHash ),
      settingsHash( settingsHash ),
      valuesHash( valuesHash ),
      superSensorHash( superSensorHash ) {
    if ( superSensorHash == 0 && sensorHashSet.fixedBitCount == 0 ) {
        this->superSensorHash = SensorHashSet::MakeHashOfHashes( sensorHashSet.hashes );
        KORVEL_LOG( 40, "SuperSensorHash=" << this->superSensorHash );
    }
}

bool operator==( RequestNetConfigMessage const& a, RequestNetConfigMessage const& b ) {
    return a.address == b.address && a.hostName == b.hostName && a.version == b.version &&
           SameCounters( a.counters, b.counters ) && a.reRegistration == b.reRegistration &&
           a.highestQuestionID == b.highestQuestionID && a.highestActionID == b.highestActionID &&
           a.highestActionStopID == b.highestActionStopID &&
           a.highestSensorStatsID == b.highestSensorStatsID && a.sensorHashSet == b.sensorHashSet &&
           a.databaseEpochHash == b.databaseEpochHash && a.settingsHash == b.settingsHash &&
           a.valuesHash == b.valuesHash && a.superSensorHash == b.superSensorHash;
}

LogStream& operator<<( LogStream& stream, RequestChunksMessage const& message ) {
    return stream << "Request chunks msg, chunkcnt=" << message.chunks.size()
                  << " initttl=" << message.initttl << " ttl=" << message.ttl
                  << " reverse=" << ( message.reverse ? "true" : "false" );
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, RequestNetConfigMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    RequestNetConfigMessage const& message ) {
    bool const full = TheMinClientVersion() > kLastShortNetConfigVersion;
    buffer = Put( buffer, message.address );
    buffer = Put( buffer, message.version );
    buffer = Put( buffer, message.reRegistration );
    buffer = Put( buffer, message.highestQuestionID );
    if ( full ) {
        buffer = Put( buffer, message.highestActionID );
        buffer = Put( buffer, message.highestActionStopID );
    }
    buffer = Put( buffer, message.databaseEpochHash );
    buffer = Put( buffer, message.settingsHash );
    buffer = Put( buffer, message.valuesHash );
    buffer = Put( buffer, message.superSensorHash );
    buffer = buffer << message.counters;
    buffer = buffer << message.sensorHashSet;
    buffer = Put( buffer, message.hostName );
    return Put( buffer, message.highestSensorStatsID );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, RequestNetConfigMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    RequestNetConfigMessage& message ) {
    SocketAddress address;
    unsigned int version = 0;
    bool reRegistration = false;
    unsigned int highestQuestionID = 0;
    unsigned int highestActionID = 0;
    unsigned int highestActionStopID = 0;
    unsigned int databaseEpochHash = 0;
    unsigned int settingsHash = 0;
    unsigned int valuesHash = 0;
    unsigned int superSensorHash = 0;
    ActivityCounters counters;
    SensorHashSet sensorHashSet;
    std::string hostName;
    unsigned int highestSensorStatsID = 0xFFFFFFFFu;

    buffer = Get( buffer, address );
    buffer = Get( buffer, version );
    buffer = Get( buffer, reRegistration );
    buffer = Get( buffer, highestQuestionID );
    if ( version > kLastShortNetConfigVersion ) {
        buffer = Get( buffer, highestActionID );
        buffer = Get( buffer, highestActionStopID );
    }
    buffer = Get( buffer, databaseEpochHash );
    buffer = Get( buffer, settingsHash );
    buffer = Get( buffer, valuesHash );
    buffer = Get( buffer, superSensorHash );
    buffer = buffer >> counters;
    buffer = buffer >> sensorHashSet;
    buffer = Get( buffer, hostName );
    if ( !buffer.Aft().empty() ) {
        buffer = Get( buffer, highestSensorStatsID );
    }
    message = RequestNetConfigMessage(
        address, MakeUTF8Text( hostName ), version, counters, reRegistration, highestQuestionID,
        highestActionID, highestActionStopID, highestSensorStatsID, sensorHashSet,
        databaseEpochHash, settingsHash, valuesHash, superSensorHash );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, RequestChunksMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    RequestChunksMessage const& message ) {
    buffer = Put( buffer, message.ttl );
    buffer = Put( buffer, message.initttl );
    buffer = FieldOperator<BigEndian, std::uint8_t>::Write( buffer, OctetField(),
                                                            message.reverse ? 1 : 0 );
    buffer = Put( buffer, Exact<std::uint32_t>( message.chunks.size() ) );
    for ( DownloadChunkID const& chunk : message.chunks ) {
        buffer = FieldOperator<DownloadProtocol, DownloadChunkID>::Write(
            buffer, DownloadProtocol(), chunk );
    }
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, RequestChunksMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    RequestChunksMessage& message ) {
    unsigned ttl = 0;
    unsigned initttl = 0;
    std::uint8_t reverse = 0;
    std::uint32_t chunkCount = 0;
    buffer = Get( buffer, ttl );
    buffer = Get( buffer, initttl );
    buffer = FieldOperator<BigEndian, std::uint8_t>::Read( buffer, OctetField(), reverse );
    buffer = Get( buffer, chunkCount );
    KORVEL_ASSERT( chunkCount < MAX_DATAGRAM_ON_STREAM_SIZE );
    // Each ID takes at least its length octet.
    CheckCountFitsInput( chunkCount, 1, buffer );
    std::vector<DownloadChunkID> chunks;
    for ( std::uint32_t i = 0; i < chunkCount; ++i ) {
        DownloadChunkID chunk;
        buffer = FieldOperator<DownloadProtocol, DownloadChunkID>::Read( buffer, DownloadProtocol(),
                                                                         chunk );
        chunks.push_back( std::move( chunk ) );
    }
    message = RequestChunksMessage( chunks, initttl, ttl, reverse != 0 );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ReportLogMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    ReportLogMessage const& message ) {
    return Put( buffer, message.text );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, ReportLogMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    ReportLogMessage& message ) {
    std::string text;
    buffer = Get( buffer, text );
    message.text = std::move( text );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ReportFileMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    ReportFileMessage const& message ) {
    buffer = Put( buffer, message.number );
    return Put( buffer, message.text );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, ReportFileMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    ReportFileMessage& message ) {
    ReportFileMessage read;
    buffer = Get( buffer, read.number );
    buffer = Get( buffer, read.text );
    message = std::move( read );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, RequestFileChunks>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    RequestFileChunks const& message ) {
    buffer = Put( buffer, message.name );
    buffer = Put( buffer, Exact<std::uint32_t>( message.bytes.size() ) );
    for ( unsigned char byte : message.bytes ) {
        buffer = FieldOperator<BigEndian, std::uint8_t>::Write( buffer, OctetField(), byte );
    }
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, RequestFileChunks>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    RequestFileChunks& message ) {
    RequestFileChunks read;
    std::uint32_t cnt = 0;
    buffer = Get( buffer, read.name );
    buffer = Get( buffer, cnt );
    KORVEL_ASSERT( cnt < MAX_DATAGRAM_ON_STREAM_SIZE );
    CheckCountFitsInput( cnt, 1, buffer );
    read.bytes.assign( buffer.Aft().begin(), buffer.Aft().begin() + cnt );
    buffer = buffer.Advance( cnt );
    message = std::move( read );
    return buffer;
}
