// SOAPUser.h - the API user: identity, privileges per content set, and their checks.

#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Runtime/AbsoluteTime.h"
#include "SOAP/Admin/SOAPPrivileges.h"
#include "SOAP/Content/IDNamePair.h"
#include "SOAP/Content/SOAPMetadata.h"

class RBACPermissionResult;

using ContentSetPrivileges = std::map<std::uint32_t, std::set<IDNamePair>>;

// Equal when both hold the same content sets with the same entries, ids and names both counting.
bool operator==( ContentSetPrivileges const& a, ContentSetPrivileges const& b );

// A value: each request works on its own copy. Checks read only what the object holds. An
// entry grants its own flag; with the administrator override an administrator entry grants every
// flag and a content administrator entry the flags it implies.
class SOAPUser {
public:
    // 0 is not locked out, anything else is; the directory synchronisation stores 2.
    enum LockedOutState : std::int32_t {
        NotLockedOut = 0,
        LockedOut = 1,
        LockedOutByDirectorySync = 2
    };

    SOAPUser();

    bool IsDeleted() const { return deleted_flag; }

    void SetDeleted( bool deleted ) { deleted_flag = deleted; }

    LockedOutState GetLockedOut() const { return locked_out; }

    void SetLockedOut( LockedOutState state ) { locked_out = state; }

    bool HasFlagForAnyContentSet( SOAPPrivileges::PrivilegeFlags flag, bool adminOverride ) const;
    // Any of the flags.
    bool HasFlagsForAnyContentSet( std::set<SOAPPrivileges::PrivilegeFlags> const& flags,
                                   bool adminOverride ) const;
    RBACPermissionResult VerifyFlagsForAnyContentSet( SOAPPrivileges::PrivilegeFlags flag,
                                                      bool adminOverride ) const;
    RBACPermissionResult VerifyFlagsForAnyContentSet(
        std::set<SOAPPrivileges::PrivilegeFlags> const& flags, bool adminOverride ) const;
    RBACPermissionResult VerifyFlagsForAnyContentSet( SOAPPrivileges::PrivilegeFlags flag1,
                                                      SOAPPrivileges::PrivilegeFlags flag2,
                                                      bool adminOverride ) const;
    RBACPermissionResult VerifyFlagsForAnyContentSet( SOAPPrivileges::PrivilegeFlags flag1,
                                                      SOAPPrivileges::PrivilegeFlags flag2,
                                                      SOAPPrivileges::PrivilegeFlags flag3,
                                                      bool adminOverride ) const;
    bool HasFlagForContentSet( SOAPPrivileges::PrivilegeFlags flag,
                               unsigned contentSetId,
                               bool adminOverride ) const;
    // The flags held there, without override; ids above 34 are logged and left out.
    std::set<SOAPPrivileges::PrivilegeFlags> GetFlagsForContentSet( unsigned contentSetId ) const;

    bool IsAdmin() const;
    bool CanReadAllContent() const;
    bool CanWriteAllContent() const;
    bool IsContentAdmin() const;

    bool HasSameEffectiveGroup( SOAPUser const& other ) const;
    // Compares id, names, group and privileges and the metadata in order; the rest is ignored.
    bool operator==( SOAPUser const& other ) const;

    bool operator!=( SOAPUser const& other ) const { return !( *this == other ); }

    bool HasSameRBACPrivileges( SOAPUser const& other ) const;

    std::uint32_t id = 0;
    std::uint32_t group_id = 0;
    std::uint32_t effective_group_id = 0;
    std::string name;
    std::string domain;
    std::string display_name;
    std::string external_id;
    std::string external_ldap_host;
    std::uint32_t external_ldap_port = 0;
    std::uint32_t ldap_sync_connector_id = 0;
    AbsoluteTime last_login;
    ContentSetPrivileges effective_content_set_privileges;
    std::set<std::pair<std::uint32_t, std::string>> roles;
    std::vector<SOAPMetadata> metadata;
    bool deleted_flag = false;
    LockedOutState locked_out = NotLockedOut;
};
