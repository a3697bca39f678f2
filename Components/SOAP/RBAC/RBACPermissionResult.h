// RBACPermissionResult.h - the outcome of a permission check: whether it passed, which privileges
// would have passed it, what it was about and the ids the user may use.

#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "SOAP/Admin/SOAPPrivileges.h"

// A plain value returned by every permission check. The throwing members turn a refusal into an
// RBACException whose operation reads from the caller's text to the check's own context.
class RBACPermissionResult {
public:
    RBACPermissionResult( bool permitted,
                          SOAPPrivileges::PrivilegeFlags privilege,
                          std::string context,
                          std::string objectKind,
                          std::uint32_t objectID );
    RBACPermissionResult( bool permitted,
                          SOAPPrivileges::PrivilegeFlags privilege1,
                          SOAPPrivileges::PrivilegeFlags privilege2,
                          std::string context,
                          std::string objectKind,
                          std::uint32_t objectID );
    RBACPermissionResult( bool permitted,
                          SOAPPrivileges::PrivilegeFlags privilege1,
                          SOAPPrivileges::PrivilegeFlags privilege2,
                          SOAPPrivileges::PrivilegeFlags privilege3,
                          std::string context,
                          std::string objectKind,
                          std::uint32_t objectID );
    RBACPermissionResult( bool permitted,
                          std::set<SOAPPrivileges::PrivilegeFlags> privileges,
                          std::string context,
                          std::string objectKind,
                          std::uint32_t objectID );

    // Sets permitted to whether the id is allowed, and returns it.
    bool IsIDFound( std::uint32_t id );
    void ThrowIfNotPermitted( std::string const& operation ) const;
    // Looks at allowedIDs only; the exception names the id asked for.
    void ThrowIfIDNotFound( std::uint32_t id, std::string const& operation ) const;

    bool permitted;
    std::string context;
    std::string objectKind;
    std::uint32_t objectID;
    std::set<SOAPPrivileges::PrivilegeFlags> privileges;
    std::set<std::uint32_t> allowedIDs;
};

// The non-empty texts of the two joined with " -> "; "Unspecified" when both are empty.
std::string GenerateContext( std::string const& first, std::string const& second );
