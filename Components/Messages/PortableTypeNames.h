// PortableTypeNames.h - the registered type name and number of every message type of the peer
// protocol.

#pragma once

#include <utility>

#include "Messages/RegisteredName.h"

// Every message type is named here; most are defined with their codecs elsewhere.
class ActionMessageClear;
class ActionMessageSigned;
class ActionStopMessageClear;
class ActionStopMessageSigned;
class AddNetConfigMessage;
class AddSensorMessageClear;
class AddSensorMessageSigned;
class AuthenticatedBlock;
class AutoUpdateMessageClear;
class AutoUpdateMessageSigned;
class ClientSettingMessageClear;
class ClientSettingMessageSigned;
class ComputerGroupMessageClear;
class ComputerGroupMessageEntryClear;
class ComputerGroupMessageEntrySigned;
class ComputerGroupMessageSigned;
class EndNetConfigMessage;
class EventValueMessageClear;
class EventValueMessageSigned;
class FileChunkMessage;
class HubClientStatusMessage;
class HubGetChunkRequestsMessage;
class HubGetLastReportsMessage;
class HubGetRegistrationDataMessage;
class HubGetReportsMessage;
class HubGetStringsMessage;
class HubRegistrationDataMessage;
class HubResetIDsMessage;
class HubSendZoneServerDataMessage;
class KeepAliveMessage;
class LabeledBlock;
class LastReportMessage;
class Protobuf314Message;
class ProvideChunkMessage;
class QueryMessage;
class ReportFileMessage;
class ReportLogMessage;
class RequestChunksMessage;
class RequestFileChunks;
class RequestNetConfigMessage;
class SensorHashMessage;
class ServerHashMessageClear;
class ServerHashMessageSigned;
class StringHashMessage;
class StringRetryMessage;
class StringRetryMessageClear;
class StringRetryMessageSigned;
class UploadDiagnosticsMessageClear;
class UploadDiagnosticsMessageSigned;
class ValueThresholdMessageClear;
class ValueThresholdMessageSigned;
struct EventCorrelation;
struct Implication;
struct Prevalence;
template <typename Hypothesis>
class Message;

#define KORVEL_TYPE_LIST( ... ) __VA_ARGS__

// Fixed numbers are an index times 0x10000, so the intent never disturbs the type; the others
// are the hash of their text.
#define KORVEL_PORTABLE_TYPE_NAME( TYPE, TEXT, NUMBER, HASHED )    \
    template <>                                                    \
    struct RegisteredNameTraits<PortableTypeNameNamespace, TYPE> { \
        static constexpr char const* text = TEXT;                  \
        static constexpr unsigned number = NUMBER;                 \
        static constexpr bool hashed = HASHED;                     \
    };

KORVEL_PORTABLE_TYPE_NAME( KORVEL_TYPE_LIST( std::pair<ActionMessageClear, ActionMessageSigned> ),
                           "ActionMessage",
                           0x230000,
                           false )
KORVEL_PORTABLE_TYPE_NAME( ActionMessageClear, "ActionMessageClear", 0x870000, false )
KORVEL_PORTABLE_TYPE_NAME( ActionMessageSigned, "ActionMessageSigned", 0xEB0000, false )
KORVEL_PORTABLE_TYPE_NAME(
    KORVEL_TYPE_LIST( std::pair<ActionStopMessageClear, ActionStopMessageSigned> ),
    "ActionStopMessage",
    0x240000,
    false )
KORVEL_PORTABLE_TYPE_NAME( ActionStopMessageClear, "ActionStopMessageClear", 0x880000, false )
KORVEL_PORTABLE_TYPE_NAME( ActionStopMessageSigned, "ActionStopMessageSigned", 0xEC0000, false )
KORVEL_PORTABLE_TYPE_NAME( AddNetConfigMessage, "AddNetConfigMessage", 0x90000, false )
KORVEL_PORTABLE_TYPE_NAME(
    KORVEL_TYPE_LIST( std::pair<AddSensorMessageClear, AddSensorMessageSigned> ),
    "AddSensorMessage",
    0x1C0000,
    false )
KORVEL_PORTABLE_TYPE_NAME( AddSensorMessageClear, "AddSensorMessageClear", 0x800000, false )
KORVEL_PORTABLE_TYPE_NAME( AddSensorMessageSigned, "AddSensorMessageSigned", 0xE40000, false )
KORVEL_PORTABLE_TYPE_NAME( AuthenticatedBlock, "AuthenticatedBlock", 0x12D0000, false )
KORVEL_PORTABLE_TYPE_NAME(
    KORVEL_TYPE_LIST( std::pair<AutoUpdateMessageClear, AutoUpdateMessageSigned> ),
    "AutoUpdateMessage",
    0x200000,
    false )
KORVEL_PORTABLE_TYPE_NAME( AutoUpdateMessageClear, "AutoUpdateMessageClear", 0x840000, false )
KORVEL_PORTABLE_TYPE_NAME( AutoUpdateMessageSigned, "AutoUpdateMessageSigned", 0xE80000, false )
KORVEL_PORTABLE_TYPE_NAME(
    KORVEL_TYPE_LIST( std::pair<ClientSettingMessageClear, ClientSettingMessageSigned> ),
    "ClientSettingMessage",
    0x170000,
    false )
KORVEL_PORTABLE_TYPE_NAME( ClientSettingMessageClear, "ClientSettingMessageClear", 0x7B0000, false )
KORVEL_PORTABLE_TYPE_NAME( ClientSettingMessageSigned,
                           "ClientSettingMessageSigned",
                           0xDF0000,
                           false )
KORVEL_PORTABLE_TYPE_NAME(
    KORVEL_TYPE_LIST( std::pair<ComputerGroupMessageClear, ComputerGroupMessageSigned> ),
    "ComputerGroupMessage",
    0x260000,
    false )
KORVEL_PORTABLE_TYPE_NAME( ComputerGroupMessageClear, "ComputerGroupMessageClear", 0x8A0000, false )
KORVEL_PORTABLE_TYPE_NAME(
    KORVEL_TYPE_LIST( std::pair<ComputerGroupMessageEntryClear, ComputerGroupMessageEntrySigned> ),
    "ComputerGroupMessageEntry",
    0x270000,
    false )
KORVEL_PORTABLE_TYPE_NAME( ComputerGroupMessageEntryClear,
                           "ComputerGroupMessageEntryClear",
                           0x8B0000,
                           false )
KORVEL_PORTABLE_TYPE_NAME( ComputerGroupMessageEntrySigned,
                           "ComputerGroupMessageEntrySigned",
                           0xEF0000,
                           false )
KORVEL_PORTABLE_TYPE_NAME( ComputerGroupMessageSigned,
                           "ComputerGroupMessageSigned",
                           0xEE0000,
                           false )
KORVEL_PORTABLE_TYPE_NAME( EndNetConfigMessage, "EndNetConfigMessage", 0xA0000, false )
KORVEL_PORTABLE_TYPE_NAME(
    KORVEL_TYPE_LIST( std::pair<EventValueMessageClear, EventValueMessageSigned> ),
    "EventValueMessage",
    0x50000,
    false )
KORVEL_PORTABLE_TYPE_NAME( EventValueMessageClear, "EventValueMessageClear", 0x690000, false )
KORVEL_PORTABLE_TYPE_NAME( EventValueMessageSigned, "EventValueMessageSigned", 0xCD0000, false )
KORVEL_PORTABLE_TYPE_NAME( FileChunkMessage, "FileChunkMessage", 0x210000, false )
KORVEL_PORTABLE_TYPE_NAME( HubClientStatusMessage, "HubClientStatusMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( HubGetChunkRequestsMessage, "HubGetChunkRequestsMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( HubGetLastReportsMessage, "HubGetLastReportsMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( HubGetRegistrationDataMessage, "HubGetRegistrationDataMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( HubGetReportsMessage, "HubGetReportsMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( HubGetStringsMessage, "HubGetStringsMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( HubRegistrationDataMessage, "HubRegistrationDataMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( HubResetIDsMessage, "HubResetIDsMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( HubSendZoneServerDataMessage, "HubSendZoneServerDataMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( KeepAliveMessage, "KeepAliveMessage", 0x160000, false )
KORVEL_PORTABLE_TYPE_NAME( LabeledBlock, "LabeledBlock", 0x12C0000, false )
KORVEL_PORTABLE_TYPE_NAME( LastReportMessage, "LastReportMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( Message<EventCorrelation>, "Message<EventCorrelation>", 0x60000, false )
KORVEL_PORTABLE_TYPE_NAME( Message<Implication>, "Message<Implication>", 0x140000, false )
KORVEL_PORTABLE_TYPE_NAME( Message<Prevalence>, "Message<Prevalence>", 0x20000, false )
KORVEL_PORTABLE_TYPE_NAME( Protobuf314Message, "Protobuf314Message", 0, true )
KORVEL_PORTABLE_TYPE_NAME( ProvideChunkMessage, "ProvideChunkMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( QueryMessage, "QueryMessage", 0x1B0000, false )
KORVEL_PORTABLE_TYPE_NAME( ReportFileMessage, "ReportFileMessage", 0x100000, false )
KORVEL_PORTABLE_TYPE_NAME( ReportLogMessage, "ReportLogMessage", 0xF0000, false )
KORVEL_PORTABLE_TYPE_NAME( RequestChunksMessage, "RequestChunksMessage", 0, true )
KORVEL_PORTABLE_TYPE_NAME( RequestFileChunks, "RequestFileChunks", 0x220000, false )
KORVEL_PORTABLE_TYPE_NAME( RequestNetConfigMessage, "RequestNetConfigMessage", 0x80000, false )
KORVEL_PORTABLE_TYPE_NAME( SensorHashMessage, "SensorHashMessage", 0x1D0000, false )
KORVEL_PORTABLE_TYPE_NAME(
    KORVEL_TYPE_LIST( std::pair<ServerHashMessageClear, ServerHashMessageSigned> ),
    "ServerHashMessage",
    0x1F0000,
    false )
KORVEL_PORTABLE_TYPE_NAME( ServerHashMessageClear, "ServerHashMessageClear", 0x830000, false )
KORVEL_PORTABLE_TYPE_NAME( ServerHashMessageSigned, "ServerHashMessageSigned", 0xE70000, false )
KORVEL_PORTABLE_TYPE_NAME( StringHashMessage, "StringHashMessage", 0x10000, false )
KORVEL_PORTABLE_TYPE_NAME( StringRetryMessage, "StringRetryMessage", 0x1E0000, false )
KORVEL_PORTABLE_TYPE_NAME( StringRetryMessageClear, "StringRetryMessageClear", 0x820000, false )
KORVEL_PORTABLE_TYPE_NAME( StringRetryMessageSigned, "StringRetryMessageSigned", 0xE60000, false )
KORVEL_PORTABLE_TYPE_NAME(
    KORVEL_TYPE_LIST( std::pair<UploadDiagnosticsMessageClear, UploadDiagnosticsMessageSigned> ),
    "UploadDiagnosticsMessage",
    0x110000,
    false )
KORVEL_PORTABLE_TYPE_NAME( UploadDiagnosticsMessageClear,
                           "UploadDiagnosticsMessageClear",
                           0x750000,
                           false )
KORVEL_PORTABLE_TYPE_NAME( UploadDiagnosticsMessageSigned,
                           "UploadDiagnosticsMessageSigned",
                           0xD90000,
                           false )
KORVEL_PORTABLE_TYPE_NAME(
    KORVEL_TYPE_LIST( std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned> ),
    "ValueThresholdMessage",
    0x40000,
    false )
KORVEL_PORTABLE_TYPE_NAME( ValueThresholdMessageClear,
                           "ValueThresholdMessageClear",
                           0x680000,
                           false )
KORVEL_PORTABLE_TYPE_NAME( ValueThresholdMessageSigned,
                           "ValueThresholdMessageSigned",
                           0xCC0000,
                           false )
KORVEL_PORTABLE_TYPE_NAME( KORVEL_TYPE_LIST( std::pair<LabeledBlock, AuthenticatedBlock> ),
                           "std::pair< LabeledBlock, AuthenticatedBlock >",
                           0x12E0000,
                           false )
KORVEL_PORTABLE_TYPE_NAME( KORVEL_TYPE_LIST( std::pair<unsigned int, Message<EventCorrelation>> ),
                           "std::pair< NodeAddress, Message<EventCorrelation> >",
                           0x70000,
                           false )
KORVEL_PORTABLE_TYPE_NAME( KORVEL_TYPE_LIST( std::pair<unsigned int, Message<Implication>> ),
                           "std::pair< NodeAddress, Message<Implication> >",
                           0x150000,
                           false )
KORVEL_PORTABLE_TYPE_NAME( KORVEL_TYPE_LIST( std::pair<unsigned int, Message<Prevalence>> ),
                           "std::pair< NodeAddress, Message<Prevalence> >",
                           0x30000,
                           false )

#undef KORVEL_PORTABLE_TYPE_NAME
#undef KORVEL_TYPE_LIST

template <typename T>
RegisteredName<PortableTypeNameNamespace> const& NameOf() {
    return RegisteredName<PortableTypeNameNamespace>::NameOf<T>();
}

namespace AllMessages {

namespace Generated {

// Registers every intent and every type name, in the byte order of their texts, so that a
// duplicate number or text fails at start-up.
void RunUniquenessCheck();

}  // namespace Generated

void RunUniquenessCheck();

}  // namespace AllMessages
