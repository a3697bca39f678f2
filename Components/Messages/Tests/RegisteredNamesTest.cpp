// RegisteredNamesTest.cpp - every registered type name with its number, and the label codes of
// every type under every intent.

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "Messages/MessageLabel.h"

namespace {

using TypeName = RegisteredName<PortableTypeNameNamespace>;

// The numbers every agent, server, zone server and hub must agree on; 0 marks a name numbered by
// the hash of its text.
struct Row {
    char const* text;
    unsigned number;
};

Row const ROWS[] = {
    { "ActionMessage", 0x230000 },
    { "ActionMessageClear", 0x870000 },
    { "ActionMessageSigned", 0xEB0000 },
    { "ActionStopMessage", 0x240000 },
    { "ActionStopMessageClear", 0x880000 },
    { "ActionStopMessageSigned", 0xEC0000 },
    { "AddNetConfigMessage", 0x90000 },
    { "AddSensorMessage", 0x1C0000 },
    { "AddSensorMessageClear", 0x800000 },
    { "AddSensorMessageSigned", 0xE40000 },
    { "AuthenticatedBlock", 0x12D0000 },
    { "AutoUpdateMessage", 0x200000 },
    { "AutoUpdateMessageClear", 0x840000 },
    { "AutoUpdateMessageSigned", 0xE80000 },
    { "ClientSettingMessage", 0x170000 },
    { "ClientSettingMessageClear", 0x7B0000 },
    { "ClientSettingMessageSigned", 0xDF0000 },
    { "ComputerGroupMessage", 0x260000 },
    { "ComputerGroupMessageClear", 0x8A0000 },
    { "ComputerGroupMessageEntry", 0x270000 },
    { "ComputerGroupMessageEntryClear", 0x8B0000 },
    { "ComputerGroupMessageEntrySigned", 0xEF0000 },
    { "ComputerGroupMessageSigned", 0xEE0000 },
    { "EndNetConfigMessage", 0xA0000 },
    { "EventValueMessage", 0x50000 },
    { "EventValueMessageClear", 0x690000 },
    { "EventValueMessageSigned", 0xCD0000 },
    { "FileChunkMessage", 0x210000 },
    { "HubClientStatusMessage", 0 },
    { "HubGetChunkRequestsMessage", 0 },
    { "HubGetLastReportsMessage", 0 },
    { "HubGetRegistrationDataMessage", 0 },
    { "HubGetReportsMessage", 0 },
    { "HubGetStringsMessage", 0 },
    { "HubRegistrationDataMessage", 0 },
    { "HubResetIDsMessage", 0 },
    { "HubSendZoneServerDataMessage", 0 },
    { "KeepAliveMessage", 0x160000 },
    { "LabeledBlock", 0x12C0000 },
    { "LastReportMessage", 0 },
    { "Message<EventCorrelation>", 0x60000 },
    { "Message<Implication>", 0x140000 },
    { "Message<Prevalence>", 0x20000 },
    { "Protobuf314Message", 0 },
    { "ProvideChunkMessage", 0 },
    { "QueryMessage", 0x1B0000 },
    { "ReportFileMessage", 0x100000 },
    { "ReportLogMessage", 0xF0000 },
    { "RequestChunksMessage", 0 },
    { "RequestFileChunks", 0x220000 },
    { "RequestNetConfigMessage", 0x80000 },
    { "SensorHashMessage", 0x1D0000 },
    { "ServerHashMessage", 0x1F0000 },
    { "ServerHashMessageClear", 0x830000 },
    { "ServerHashMessageSigned", 0xE70000 },
    { "StringHashMessage", 0x10000 },
    { "StringRetryMessage", 0x1E0000 },
    { "StringRetryMessageClear", 0x820000 },
    { "StringRetryMessageSigned", 0xE60000 },
    { "UploadDiagnosticsMessage", 0x110000 },
    { "UploadDiagnosticsMessageClear", 0x750000 },
    { "UploadDiagnosticsMessageSigned", 0xD90000 },
    { "ValueThresholdMessage", 0x40000 },
    { "ValueThresholdMessageClear", 0x680000 },
    { "ValueThresholdMessageSigned", 0xCC0000 },
    { "std::pair< LabeledBlock, AuthenticatedBlock >", 0x12E0000 },
    { "std::pair< NodeAddress, Message<EventCorrelation> >", 0x70000 },
    { "std::pair< NodeAddress, Message<Implication> >", 0x150000 },
    { "std::pair< NodeAddress, Message<Prevalence> >", 0x30000 },
};

}  // namespace

TEST( RegisteredNamesTest, EveryTypeNameHasItsWireNumber ) {
    AllMessages::RunUniquenessCheck();
    NameRegistry const& types = TypeName::Registry();
    ASSERT_EQ( std::size( ROWS ), 69u );
    for ( Row const& row : ROWS ) {
        SCOPED_TRACE( row.text );
        unsigned const number = row.number != 0 ? row.number : HashOfRegisteredName( row.text );
        RegisteredNameBase const* name = types.Lookup( row.text );
        ASSERT_NE( name, nullptr );
        EXPECT_EQ( name->Number(), number );
        EXPECT_STREQ( name->Name(), row.text );
        EXPECT_EQ( types.Lookup( number ), name );
        if ( row.number != 0 ) {
            // Fixed numbers leave the low 16 bits to the intent.
            EXPECT_EQ( row.number & 0xFFFF, 0u );
        }
    }
}

TEST( RegisteredNamesTest, LabelCodesOfEveryTypeAndIntentAreDistinct ) {
    AllMessages::RunUniquenessCheck();
    MessageIntent const* const intents[] = {
        &IntendedForNothing(),
        &IntendedForHypothesisTesting(),
        &IntendedForHypothesisReporting(),
        &IntendedForClientControl(),
        &IntendedForRingSystemMonitoring(),
        &IntendedForRingSystemMaintenance(),
        &IntendedForVerificationFromServer(),
    };
    std::map<std::uint32_t, std::string> codes;
    for ( Row const& row : ROWS ) {
        TypeName const& type =
            static_cast<TypeName const&>( *TypeName::Registry().Lookup( row.text ) );
        for ( MessageIntent const* intent : intents ) {
            SimpleMessageLabel const label( 1, type, *intent );
            EXPECT_EQ( label.Code(), type.Number() ^ intent->Number() );
            std::string const what = std::string( row.text ) + " / " + intent->Name();
            auto const [existing, inserted] = codes.emplace( label.Code(), what );
            EXPECT_TRUE( inserted ) << what << " has the code of " << existing->second;
        }
    }
    // "QueryMessage" under the client-control intent, as every agent dispatches it.
    EXPECT_EQ( codes.at( 0x1B0003 ), "QueryMessage / IntendedForClientControl" );
}
