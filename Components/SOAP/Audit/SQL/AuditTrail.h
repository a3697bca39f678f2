// AuditTrail.h - the audit rows written when API users change stored objects.

#pragma once

#include <string>

class SQLConnector;

// What an audit row is about and what happened to it.
struct SOAPAuditData {
    // Each kind has an audit table of its own.
    enum AuditObject {
        GlobalSetting,
    };

    enum AuditType {
        Created = 0,
        Changed = 1,
        Deleted = 2,
    };
};

// Inserts one row into the kind's audit table (global settings: global_settings_audit, the
// object's id in global_setting_id) with the database's current UTC time. A database error is
// logged, the connector reconnected and the insert run once more; a second one leaves as
// SQLException.
void AddAuditTrail( SQLConnector& connector,
                    unsigned objectId,
                    SOAPAuditData::AuditObject object,
                    SOAPAuditData::AuditType type,
                    unsigned userId,
                    std::string const& name,
                    std::string const& text );
