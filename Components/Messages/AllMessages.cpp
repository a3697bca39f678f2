// AllMessages.cpp - the start-up registration of every intent and message type name.

#include "Messages/MessageIntents.h"
#include "Messages/PortableTypeNames.h"

void AllMessages::Generated::RunUniquenessCheck() {
    IntendedForClientControl();
    IntendedForHypothesisReporting();
    IntendedForHypothesisTesting();
    IntendedForNothing();
    IntendedForRingSystemMaintenance();
    IntendedForRingSystemMonitoring();
    IntendedForVerificationFromServer();
    NameOf<std::pair<ActionMessageClear, ActionMessageSigned>>();
    NameOf<ActionMessageClear>();
    NameOf<ActionMessageSigned>();
    NameOf<std::pair<ActionStopMessageClear, ActionStopMessageSigned>>();
    NameOf<ActionStopMessageClear>();
    NameOf<ActionStopMessageSigned>();
    NameOf<AddNetConfigMessage>();
    NameOf<std::pair<AddSensorMessageClear, AddSensorMessageSigned>>();
    NameOf<AddSensorMessageClear>();
    NameOf<AddSensorMessageSigned>();
    NameOf<AuthenticatedBlock>();
    NameOf<std::pair<AutoUpdateMessageClear, AutoUpdateMessageSigned>>();
    NameOf<AutoUpdateMessageClear>();
    NameOf<AutoUpdateMessageSigned>();
    NameOf<std::pair<ClientSettingMessageClear, ClientSettingMessageSigned>>();
    NameOf<ClientSettingMessageClear>();
    NameOf<ClientSettingMessageSigned>();
    NameOf<std::pair<ComputerGroupMessageClear, ComputerGroupMessageSigned>>();
    NameOf<ComputerGroupMessageClear>();
    NameOf<std::pair<ComputerGroupMessageEntryClear, ComputerGroupMessageEntrySigned>>();
    NameOf<ComputerGroupMessageEntryClear>();
    NameOf<ComputerGroupMessageEntrySigned>();
    NameOf<ComputerGroupMessageSigned>();
    NameOf<EndNetConfigMessage>();
    NameOf<std::pair<EventValueMessageClear, EventValueMessageSigned>>();
    NameOf<EventValueMessageClear>();
    NameOf<EventValueMessageSigned>();
    NameOf<FileChunkMessage>();
    NameOf<HubClientStatusMessage>();
    NameOf<HubGetChunkRequestsMessage>();
    NameOf<HubGetLastReportsMessage>();
    NameOf<HubGetRegistrationDataMessage>();
    NameOf<HubGetReportsMessage>();
    NameOf<HubGetStringsMessage>();
    NameOf<HubRegistrationDataMessage>();
    NameOf<HubResetIDsMessage>();
    NameOf<HubSendZoneServerDataMessage>();
    NameOf<KeepAliveMessage>();
    NameOf<LabeledBlock>();
    NameOf<LastReportMessage>();
    NameOf<Message<EventCorrelation>>();
    NameOf<Message<Implication>>();
    NameOf<Message<Prevalence>>();
    NameOf<Protobuf314Message>();
    NameOf<ProvideChunkMessage>();
    NameOf<QueryMessage>();
    NameOf<ReportFileMessage>();
    NameOf<ReportLogMessage>();
    NameOf<RequestChunksMessage>();
    NameOf<RequestFileChunks>();
    NameOf<RequestNetConfigMessage>();
    NameOf<SensorHashMessage>();
    NameOf<std::pair<ServerHashMessageClear, ServerHashMessageSigned>>();
    NameOf<ServerHashMessageClear>();
    NameOf<ServerHashMessageSigned>();
    NameOf<StringHashMessage>();
    NameOf<StringRetryMessage>();
    NameOf<StringRetryMessageClear>();
    NameOf<StringRetryMessageSigned>();
    NameOf<std::pair<UploadDiagnosticsMessageClear, UploadDiagnosticsMessageSigned>>();
    NameOf<UploadDiagnosticsMessageClear>();
    NameOf<UploadDiagnosticsMessageSigned>();
    NameOf<std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned>>();
    NameOf<ValueThresholdMessageClear>();
    NameOf<ValueThresholdMessageSigned>();
    NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>();
    NameOf<std::pair<unsigned int, Message<EventCorrelation>>>();
    NameOf<std::pair<unsigned int, Message<Implication>>>();
    NameOf<std::pair<unsigned int, Message<Prevalence>>>();
}

void AllMessages::RunUniquenessCheck() {
    Generated::RunUniquenessCheck();
}
