// RBACPermissionResult.h - the outcome of a permission check: whether it passed and for what.

#pragma once

#include <set>
#include <string>

#include "SOAP/Admin/SOAPPrivileges.h"

class RBACPermissionResult {
public:
    RBACPermissionResult( bool permitted,
                          SOAPPrivileges::PrivilegeFlags flag,
                          std::string context,
                          std::string object,
                          unsigned objectId )
        : RBACPermissionResult( permitted,
                                std::set<SOAPPrivileges::PrivilegeFlags>{ flag },
                                std::move( context ),
                                std::move( object ),
                                objectId ) {}

    RBACPermissionResult( bool permitted,
                          std::set<SOAPPrivileges::PrivilegeFlags> flags,
                          std::string context,
                          std::string object,
                          unsigned objectId )
        : m_permitted( permitted ),
          m_flags( std::move( flags ) ),
          m_context( std::move( context ) ),
          m_object( std::move( object ) ),
          m_objectId( objectId ) {}

    bool IsPermitted() const { return m_permitted; }

    std::set<SOAPPrivileges::PrivilegeFlags> const& GetFlags() const { return m_flags; }

    std::string const& GetContext() const { return m_context; }

    std::string const& GetObject() const { return m_object; }

    unsigned GetObjectId() const { return m_objectId; }

    std::set<unsigned> const& GetPermittedIds() const { return m_permittedIds; }

private:
    bool m_permitted;
    std::set<SOAPPrivileges::PrivilegeFlags> m_flags;
    std::string m_context;
    std::string m_object;
    unsigned m_objectId;
    std::set<unsigned> m_permittedIds;
};
