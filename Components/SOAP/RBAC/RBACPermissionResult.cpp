// RBACPermissionResult.cpp - permission results and the contexts of their exceptions.

#include "SOAP/RBAC/RBACPermissionResult.h"

#include <utility>

#include "SOAP/RBAC/RBACException.h"

using SOAPPrivileges::PrivilegeFlags;

RBACPermissionResult::RBACPermissionResult( bool permitted,
                                            PrivilegeFlags privilege,
                                            std::string context,
                                            std::string objectKind,
                                            std::uint32_t objectID )
    : RBACPermissionResult( permitted,
                            std::set<PrivilegeFlags>{ privilege },
                            std::move( context ),
                            std::move( objectKind ),
                            objectID ) {}

RBACPermissionResult::RBACPermissionResult( bool permitted,
                                            PrivilegeFlags privilege1,
                                            PrivilegeFlags privilege2,
                                            std::string context,
                                            std::string objectKind,
                                            std::uint32_t objectID )
    : RBACPermissionResult( permitted,
                            std::set<PrivilegeFlags>{ privilege1, privilege2 },
                            std::move( context ),
                            std::move( objectKind ),
                            objectID ) {}

RBACPermissionResult::RBACPermissionResult( bool permitted,
                                            PrivilegeFlags privilege1,
                                            PrivilegeFlags privilege2,
                                            PrivilegeFlags privilege3,
                                            std::string context,
                                            std::string objectKind,
                                            std::uint32_t objectID )
    : RBACPermissionResult( permitted,
                            std::set<PrivilegeFlags>{ privilege1, privilege2, privilege3 },
                            std::move( context ),
                            std::move( objectKind ),
                            objectID ) {}

RBACPermissionResult::RBACPermissionResult( bool permitted,
                                            std::set<PrivilegeFlags> privileges,
                                            std::string context,
                                            std::string objectKind,
                                            std::uint32_t objectID )
    : permitted( permitted ),
      context( std::move( context ) ),
      objectKind( std::move( objectKind ) ),
      objectID( objectID ),
      privileges( std::move( privileges ) ) {}

bool RBACPermissionResult::IsIDFound( std::uint32_t id ) {
    permitted = allowedIDs.count( id ) != 0;
    return permitted;
}

void RBACPermissionResult::ThrowIfNotPermitted( std::string const& operation ) const {
    if ( permitted ) {
        return;
    }
    throw RBACException( GenerateContext( operation, context ), privileges, objectKind, objectID );
}

void RBACPermissionResult::ThrowIfIDNotFound( std::uint32_t id,
                                              std::string const& operation ) const {
    if ( allowedIDs.count( id ) != 0 ) {
        return;
    }
    throw RBACException( GenerateContext( operation, context ), privileges, objectKind, id );
}

std::string GenerateContext( std::string const& first, std::string const& second ) {
    if ( first.empty() && second.empty() ) {
        return "Unspecified";
    }
    if ( first.empty() || second.empty() ) {
        return first.empty() ? second : first;
    }
    return first + " -> " + second;
}
