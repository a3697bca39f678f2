// SOAPPrivileges.h - the API's access-control privilege flags and their names.

#pragma once

#include <cstdint>
#include <set>
#include <string>

class JSONWriter;
class KorvelSOAPTagData;
class XMLWriter;

namespace SOAPPrivileges {

// The numbers are stored: a user's privilege entries carry them as ids. Unknown stands for a text
// that names no privilege.
enum PrivilegeFlags : std::int32_t {
    Administrator = 0,
    ReadSensor = 1,
    WriteSensor = 2,
    ReadSavedQuestion = 3,
    WriteSavedQuestion = 4,
    ReadAction = 5,
    ReadOwnAction = 6,
    WriteAction = 7,
    WriteActionForSavedQuestion = 8,
    ApproveAction = 9,
    NotificationWrite = 10,
    ContentAdministrator = 11,
    ReadPackage = 12,
    WritePackage = 13,
    ReadDashboard = 14,
    WriteDashboard = 15,
    ReadDashboardGroup = 16,
    WriteDashboardGroup = 17,
    DefineQuestion = 18,
    ReadPlugin = 19,
    ExecutePlugin = 20,
    ContentSetAdministrator = 21,
    ReadSystemStatus = 22,
    ReadQuestionHistory = 23,
    ReadUser = 24,
    WriteUser = 25,
    ReadUserGroup = 26,
    WriteUserGroup = 27,
    ReadComputerGroup = 28,
    WriteComputerGroup = 29,
    ReadGlobalSettings = 30,
    WriteGlobalSettings = 31,
    ReadWhitelistedUrls = 32,
    WriteWhitelistedUrls = 33,
    BypassActionApproval = 34,
    Unknown = 35
};

// Exact, case-sensitive display name to flag; anything else, "notification_write" included,
// gives Unknown.
PrivilegeFlags StringToPrivilegeFlag( std::string const& name );
// The display name; "unknown" outside 0 to 34.
std::string PrivilegeFlagToString( PrivilegeFlags flag );
// The older name of the user form; "unknown" for flags without one.
std::string PrivilegeFlagToLegacyString( PrivilegeFlags flag );
bool HasPrivilegeImpliedByContentAdmin( PrivilegeFlags flag );
// Whether the text, lower-cased, is the display name of the flag; an empty text names nothing.
bool IsPrivilegeFlagMatched( std::string text, PrivilegeFlags flag );

// Adds the flags named by the element's permission children; unknown names are dropped and the
// set is never cleared.
void SetPrivilegesFromXML( KorvelSOAPTagData const& element, std::set<PrivilegeFlags>& flags );
void XMLSaveEnum( XMLWriter& writer, PrivilegeFlags flag );
void JSONSaveEnum( JSONWriter& writer, PrivilegeFlags flag );

}  // namespace SOAPPrivileges
