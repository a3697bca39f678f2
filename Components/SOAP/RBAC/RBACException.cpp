// RBACException.cpp - the texts of access refusals.

#include "SOAP/RBAC/RBACException.h"

#include <utility>

#include "Runtime/RandomString.h"

using SOAPPrivileges::PrivilegeFlags;

namespace {

std::string Quoted( PrivilegeFlags privilege ) {
    std::string text = "'";
    text += SOAPPrivileges::PrivilegeFlagToString( privilege );
    text += "'";
    return text;
}

}  // namespace

RBACException::RBACException( std::string operation, std::string details )
    : m_operation( std::move( operation ) ),
      m_details( std::move( details ) ),
      m_referenceID( RandomString( 8 ) ),
      m_type( InvalidOperation ) {}

RBACException::RBACException( std::string operation,
                              PrivilegeFlags privilege,
                              std::string const& objectKind,
                              std::uint32_t objectID )
    : m_operation( std::move( operation ) ),
      m_details( BuildDetails( privilege, objectKind, objectID ) ),
      m_referenceID( RandomString( 8 ) ),
      m_type( InsufficientPrivilege ) {}

RBACException::RBACException( std::string operation,
                              std::set<PrivilegeFlags> const& privileges,
                              std::string const& objectKind,
                              std::uint32_t objectID )
    : m_operation( std::move( operation ) ),
      m_details( BuildDetails( privileges, objectKind, objectID ) ),
      m_referenceID( RandomString( 8 ) ),
      m_type( InsufficientPrivilege ) {}

std::string RBACException::GetDetails() const {
    return GetType() + "\n - Operation: " + m_operation +
           ( m_type == InsufficientPrivilege ? "\n - Privileges: " : "\n - Details: " ) +
           m_details;
}

std::string RBACException::ExceptionTypeToString( Types type ) const {
    switch ( type ) {
    case InsufficientPrivilege:
        return "RBACInsufficientPrivilege";
    case InvalidOperation:
        return "RBACInvalidOperation";
    }
    return "UnknownType";
}

std::string RBACException::BuildDetails( PrivilegeFlags privilege,
                                         std::string const& objectKind,
                                         std::uint32_t objectID ) {
    std::string details = Quoted( privilege );
    if ( !objectKind.empty() && objectID != 0 ) {
        details += " for " + objectKind + " (ID: " + std::to_string( objectID ) + ")";
    }
    return details;
}

std::string RBACException::BuildDetails( std::set<PrivilegeFlags> const& privileges,
                                         std::string const& objectKind,
                                         std::uint32_t objectID ) {
    std::string list;
    for ( PrivilegeFlags const privilege : privileges ) {
        if ( !list.empty() ) {
            list += ", ";
        }
        list += Quoted( privilege );
    }
    std::string details = "Any of these privileges (" + list + ")";
    if ( !objectKind.empty() ) {
        details += " for '" + objectKind + "'";
    }
    if ( objectID != 0 ) {
        details += " (ID: " + std::to_string( objectID ) + ")";
    }
    return details;
}
