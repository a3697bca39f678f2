// SOAPUser.cpp - the privilege checks and comparisons of the API user.

#include "SOAP/Admin/SOAPUser.h"

#include <algorithm>
#include <iterator>

#include "Foundation/LogStream.h"
#include "SOAP/RBAC/RBACPermissionResult.h"

using namespace SOAPPrivileges;

namespace {

bool Grants( std::uint32_t entry, PrivilegeFlags flag, bool adminOverride ) {
    if ( entry == static_cast<std::uint32_t>( flag ) ) {
        return true;
    }
    if ( !adminOverride ) {
        return false;
    }
    return entry == static_cast<std::uint32_t>( Administrator ) ||
           ( entry == static_cast<std::uint32_t>( ContentAdministrator ) &&
             HasPrivilegeImpliedByContentAdmin( flag ) );
}

bool SetGrants( std::set<IDNamePair> const& entries, PrivilegeFlags flag, bool adminOverride ) {
    return std::any_of( entries.begin(), entries.end(), [&]( IDNamePair const& entry ) {
        return Grants( entry.id, flag, adminOverride );
    } );
}

}  // namespace

bool operator==( ContentSetPrivileges const& a, ContentSetPrivileges const& b ) {
    std::vector<ContentSetPrivileges::value_type> difference;
    std::set_symmetric_difference( a.begin(), a.end(), b.begin(), b.end(),
                                   std::back_inserter( difference ) );
    return difference.empty();
}

SOAPUser::SOAPUser() : last_login( AbsoluteTimeEpoch() ) {}

bool SOAPUser::HasFlagForAnyContentSet( PrivilegeFlags flag, bool adminOverride ) const {
    for ( auto const& entry : effective_content_set_privileges ) {
        if ( SetGrants( entry.second, flag, adminOverride ) ) {
            return true;
        }
    }
    return false;
}

bool SOAPUser::HasFlagsForAnyContentSet( std::set<PrivilegeFlags> const& flags,
                                         bool adminOverride ) const {
    return std::any_of( flags.begin(), flags.end(), [&]( PrivilegeFlags flag ) {
        return HasFlagForAnyContentSet( flag, adminOverride );
    } );
}

RBACPermissionResult SOAPUser::VerifyFlagsForAnyContentSet( PrivilegeFlags flag,
                                                            bool adminOverride ) const {
    return RBACPermissionResult( HasFlagForAnyContentSet( flag, adminOverride ), flag, "", "", 0 );
}

RBACPermissionResult SOAPUser::VerifyFlagsForAnyContentSet( std::set<PrivilegeFlags> const& flags,
                                                            bool adminOverride ) const {
    return RBACPermissionResult( HasFlagsForAnyContentSet( flags, adminOverride ), flags, "", "",
                                 0 );
}

RBACPermissionResult SOAPUser::VerifyFlagsForAnyContentSet( PrivilegeFlags flag1,
                                                            PrivilegeFlags flag2,
                                                            bool adminOverride ) const {
    return VerifyFlagsForAnyContentSet( std::set<PrivilegeFlags>{ flag1, flag2 }, adminOverride );
}

RBACPermissionResult SOAPUser::VerifyFlagsForAnyContentSet( PrivilegeFlags flag1,
                                                            PrivilegeFlags flag2,
                                                            PrivilegeFlags flag3,
                                                            bool adminOverride ) const {
    return VerifyFlagsForAnyContentSet( std::set<PrivilegeFlags>{ flag1, flag2, flag3 },
                                        adminOverride );
}

bool SOAPUser::HasFlagForContentSet( PrivilegeFlags flag,
                                     unsigned contentSetId,
                                     bool adminOverride ) const {
    auto const found = effective_content_set_privileges.find( contentSetId );
    return found != effective_content_set_privileges.end() &&
           SetGrants( found->second, flag, adminOverride );
}

std::set<PrivilegeFlags> SOAPUser::GetFlagsForContentSet( unsigned contentSetId ) const {
    std::set<PrivilegeFlags> flags;
    auto const found = effective_content_set_privileges.find( contentSetId );
    if ( found == effective_content_set_privileges.end() ) {
        return flags;
    }
    for ( IDNamePair const& entry : found->second ) {
        if ( entry.id > static_cast<std::uint32_t>( BypassActionApproval ) ) {
            KORVEL_LOG( 40, "Unknown privilege flag for user: " << id << " (" << entry.id << ")" );
            continue;
        }
        flags.insert( static_cast<PrivilegeFlags>( entry.id ) );
    }
    return flags;
}

bool SOAPUser::IsAdmin() const {
    return HasFlagForAnyContentSet( Administrator, true );
}

bool SOAPUser::CanReadAllContent() const {
    return HasFlagForAnyContentSet( Administrator, true ) ||
           HasFlagForAnyContentSet( ContentAdministrator, true ) ||
           HasFlagForAnyContentSet( ContentSetAdministrator, true );
}

bool SOAPUser::CanWriteAllContent() const {
    return HasFlagForAnyContentSet( Administrator, true ) ||
           HasFlagForAnyContentSet( ContentAdministrator, true );
}

bool SOAPUser::IsContentAdmin() const {
    return CanWriteAllContent();
}

bool SOAPUser::HasSameEffectiveGroup( SOAPUser const& other ) const {
    return effective_group_id == other.effective_group_id;
}

bool SOAPUser::operator==( SOAPUser const& other ) const {
    return id == other.id && name == other.name && domain == other.domain &&
           display_name == other.display_name && group_id == other.group_id &&
           effective_content_set_privileges == other.effective_content_set_privileges &&
           metadata == other.metadata;
}

bool SOAPUser::HasSameRBACPrivileges( SOAPUser const& other ) const {
    return effective_content_set_privileges == other.effective_content_set_privileges;
}
