// RBACException.h - the refusal of an API operation for a missing privilege or because the
// operation itself is not allowed, with the reference id that ties the user's error to the log.

#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "Foundation/Exceptions.h"
#include "SOAP/Admin/SOAPPrivileges.h"

// Carries no message of its own: what() is the type name. The reference id is drawn from the
// process-wide cryptosystem when the exception is made and copied with it.
class RBACException : public BasicException {
public:
    enum Types : int { InsufficientPrivilege = 0, InvalidOperation = 1 };

    // An operation that no privilege would allow; the details are used as given.
    RBACException( std::string operation, std::string details );
    RBACException( std::string operation,
                   SOAPPrivileges::PrivilegeFlags privilege,
                   std::string const& objectKind,
                   std::uint32_t objectID );
    RBACException( std::string operation,
                   std::set<SOAPPrivileges::PrivilegeFlags> const& privileges,
                   std::string const& objectKind,
                   std::uint32_t objectID );

    std::string GetReferenceID() const { return m_referenceID; }

    std::string GetType() const { return ExceptionTypeToString( m_type ); }

    // The type, the operation and the privileges or details, one per line.
    std::string GetDetails() const;

    std::string ExceptionTypeToString( Types type ) const;

    // "'name'", with " for kind (ID: n)" only when both the kind and the id are given.
    static std::string BuildDetails( SOAPPrivileges::PrivilegeFlags privilege,
                                     std::string const& objectKind,
                                     std::uint32_t objectID );
    // "Any of these privileges ('a', 'b')", then " for 'kind'" and " (ID: n)" each when given.
    static std::string BuildDetails( std::set<SOAPPrivileges::PrivilegeFlags> const& privileges,
                                     std::string const& objectKind,
                                     std::uint32_t objectID );

private:
    std::string m_operation;
    std::string m_details;
    std::string m_referenceID;
    Types m_type;
};
