// AuditTrail.cpp - the insert of one audit row.

#include "SOAP/Audit/SQL/AuditTrail.h"

#include "SQLAccess/SACommand.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLQueryRetry.h"

namespace {

KorvelDatabaseQuery const& GlobalSettingAuditQuery() {
    static KorvelDatabaseQuery const query = KorvelDatabaseQuery().All(
        "insert into global_settings_audit ( global_setting_id, mod_time, user_id, audit_type, "
        "audit_name, audit_text ) values ( :object_id, getutcdate(), :user_id, :audit_type, "
        ":audit_name, :audit_text )",
        0 );
    return query;
}

}  // namespace

void AddAuditTrail( SQLConnector& connector,
                    unsigned objectId,
                    SOAPAuditData::AuditObject,
                    SOAPAuditData::AuditType type,
                    unsigned userId,
                    std::string const& name,
                    std::string const& text ) {
    SQLQueryRetry::Execute<void>( connector, [&]( SAConnection& connection ) {
        KorvelDatabaseQuery const& query = GlobalSettingAuditQuery();
        SACommand command( &connection, query.Get( connection ) );
        command.Param( "object_id" ).setAsULong() = objectId;
        command.Param( "user_id" ).setAsULong() = userId;
        command.Param( "audit_type" ).setAsLong() = type;
        command.Param( "audit_name" ).setAsString() = name;
        KorvelDatabaseQuery::BindLongTextColumn( connection, command.Param( "audit_text" ), text );
        command.Execute();
    } );
}
