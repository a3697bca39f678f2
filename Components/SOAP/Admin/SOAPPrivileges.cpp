// SOAPPrivileges.cpp - the table of privilege names.

#include "SOAP/Admin/SOAPPrivileges.h"

#include <json/value.h>

#include <locale>

#include "SOAP/Requests/KorvelSOAPTagData.h"
#include "XML/JSONWriter.h"
#include "XML/XMLWriter.h"

namespace SOAPPrivileges {

namespace {

struct PrivilegeNames {
    char const* display;
    char const* legacy;  // null: none
    bool impliedByContentAdmin;
};

// Indexed by flag value.
constexpr PrivilegeNames kNames[] = {
    { "administrator", "admin", false },
    { "read sensor", "sensor_read", true },
    { "write sensor", "sensor_write", true },
    { "read saved question", "question_read", true },
    { "write saved question", "question_write", true },
    { "read action", "action_read", true },
    { "read own action", nullptr, true },
    { "write action", "action_write", true },
    { "write action for saved question", nullptr, true },
    { "approve action", "action_approval", true },
    // The one display name in the legacy style; it does not map back to its flag.
    { "notification_write", "notification_write", false },
    { "content administrator", "content_admin", true },
    { "read package", nullptr, true },
    { "write package", nullptr, true },
    { "read dashboard", nullptr, true },
    { "write dashboard", nullptr, true },
    { "read dashboard group", nullptr, true },
    { "write dashboard group", nullptr, true },
    { "define question", "question_write", true },
    { "read plugin", nullptr, true },
    { "execute plugin", nullptr, false },
    { "content set administrator", nullptr, false },
    { "read system status", "clients_read", false },
    { "read question history", "question_log_read", false },
    { "read user", nullptr, false },
    { "write user", nullptr, false },
    { "read user group", nullptr, true },
    { "write user group", nullptr, false },
    { "read computer group", nullptr, true },
    { "write computer group", nullptr, false },
    { "read global settings", nullptr, false },
    { "write global settings", nullptr, false },
    { "read whitelisted urls", nullptr, true },
    { "write whitelisted urls", nullptr, true },
    { "bypass action approval", nullptr, true },
};

static_assert( sizeof( kNames ) / sizeof( kNames[0] ) == Unknown );

PrivilegeNames const* Find( PrivilegeFlags flag ) {
    if ( flag < Administrator || flag >= Unknown ) {
        return nullptr;
    }
    return &kNames[flag];
}

}  // namespace

PrivilegeFlags StringToPrivilegeFlag( std::string const& name ) {
    for ( std::int32_t i = 0; i < Unknown; ++i ) {
        if ( i != NotificationWrite && name == kNames[i].display ) {
            return static_cast<PrivilegeFlags>( i );
        }
    }
    return Unknown;
}

std::string PrivilegeFlagToString( PrivilegeFlags flag ) {
    PrivilegeNames const* names = Find( flag );
    return names != nullptr ? names->display : "unknown";
}

std::string PrivilegeFlagToLegacyString( PrivilegeFlags flag ) {
    PrivilegeNames const* names = Find( flag );
    return names != nullptr && names->legacy != nullptr ? names->legacy : "unknown";
}

bool HasPrivilegeImpliedByContentAdmin( PrivilegeFlags flag ) {
    PrivilegeNames const* names = Find( flag );
    return names != nullptr && names->impliedByContentAdmin;
}

bool IsPrivilegeFlagMatched( std::string text, PrivilegeFlags flag ) {
    if ( text.empty() ) {
        return false;
    }
    std::locale const locale;
    for ( char& c : text ) {
        c = std::tolower( c, locale );
    }
    return StringToPrivilegeFlag( text ) == flag;
}

void SetPrivilegesFromXML( KorvelSOAPTagData const& element, std::set<PrivilegeFlags>& flags ) {
    auto const found = element.GetTagMap().find( "permission" );
    if ( found == element.GetTagMap().end() ) {
        return;
    }
    for ( KorvelSOAPTagData const& permission : found->second ) {
        PrivilegeFlags const flag = StringToPrivilegeFlag( permission.GetText() );
        if ( flag != Unknown ) {
            flags.insert( flag );
        }
    }
}

void XMLSaveEnum( XMLWriter& writer, PrivilegeFlags flag ) {
    XMLSave( writer, PrivilegeFlagToString( flag ) );
}

void JSONSaveEnum( JSONWriter& writer, PrivilegeFlags flag ) {
    writer.SetValue( Json::Value( PrivilegeFlagToString( flag ) ) );
}

}  // namespace SOAPPrivileges
