// SOAPPrivilegesTest.cpp - privilege names both ways, the content administrator's implications,
// and the privilege checks and comparisons of the API user.

#include "SOAP/Admin/SOAPPrivileges.h"

#include <gtest/gtest.h>

#include "SOAP/Admin/SOAPUser.h"
#include "SOAP/RBAC/RBACPermissionResult.h"
#include "SOAP/Requests/KorvelSOAPTagData.h"
#include "TestSupport/CapturedLog.h"

using namespace SOAPPrivileges;

namespace {

TEST( SOAPPrivilegesTest, NamesMapBothWaysExactlyAndCaseSensitively ) {
    struct {
        char const* text;
        PrivilegeFlags flag;
    } const cases[] = {
        { "administrator", Administrator },
        { "read sensor", ReadSensor },
        { "Read Sensor", Unknown },
        { " read sensor", Unknown },
        // Flag 10 cannot be named.
        { "notification_write", Unknown },
        { "bypass action approval", BypassActionApproval },
        { "content set administrator", ContentSetAdministrator },
        { "", Unknown },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( StringToPrivilegeFlag( c.text ), c.flag );
    }
    for ( std::int32_t i = 0; i < Unknown; ++i ) {
        PrivilegeFlags const flag = static_cast<PrivilegeFlags>( i );
        if ( flag != NotificationWrite ) {
            EXPECT_EQ( StringToPrivilegeFlag( PrivilegeFlagToString( flag ) ), flag );
        }
    }
    EXPECT_EQ( PrivilegeFlagToString( NotificationWrite ), "notification_write" );
    EXPECT_EQ( PrivilegeFlagToString( Unknown ), "unknown" );
    EXPECT_EQ( PrivilegeFlagToString( static_cast<PrivilegeFlags>( 99 ) ), "unknown" );
    EXPECT_EQ( PrivilegeFlagToString( static_cast<PrivilegeFlags>( -1 ) ), "unknown" );
    EXPECT_EQ( PrivilegeFlagToLegacyString( ReadOwnAction ), "unknown" );
    EXPECT_EQ( PrivilegeFlagToLegacyString( WriteSavedQuestion ), "question_write" );
    EXPECT_EQ( PrivilegeFlagToLegacyString( DefineQuestion ), "question_write" );
    EXPECT_EQ( PrivilegeFlagToLegacyString( ReadSystemStatus ), "clients_read" );
    EXPECT_EQ( PrivilegeFlagToLegacyString( Administrator ), "admin" );
}

TEST( SOAPPrivilegesTest, ContentAdministratorImpliesItsTableAndMatchingIgnoresCase ) {
    std::set<int> implied;
    for ( std::int32_t i = -1; i <= 40; ++i ) {
        if ( HasPrivilegeImpliedByContentAdmin( static_cast<PrivilegeFlags>( i ) ) ) {
            implied.insert( i );
        }
    }
    EXPECT_EQ( implied, ( std::set<int>{ 1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13,
                                         14, 15, 16, 17, 18, 19, 26, 28, 32, 33, 34 } ) );
    EXPECT_TRUE( IsPrivilegeFlagMatched( "Administrator", Administrator ) );
    EXPECT_TRUE( IsPrivilegeFlagMatched( "READ SENSOR", ReadSensor ) );
    EXPECT_FALSE( IsPrivilegeFlagMatched( "", Unknown ) );
    EXPECT_FALSE( IsPrivilegeFlagMatched( "", Administrator ) );
    EXPECT_TRUE( IsPrivilegeFlagMatched( "no such thing", Unknown ) );
}

TEST( SOAPPrivilegesTest, PermissionChildrenAddKnownFlagsToWhatTheSetHeld ) {
    KorvelSOAPTagData element( nullptr, "user", "" );
    for ( char const* text : { "read sensor", "read sensor", "READ PACKAGE", "write package" } ) {
        element.AddChild( "permission" )->SetText( text );
    }
    std::set<PrivilegeFlags> flags{ Administrator };
    SetPrivilegesFromXML( element, flags );
    EXPECT_EQ( flags, ( std::set<PrivilegeFlags>{ Administrator, ReadSensor, WritePackage } ) );
    KorvelSOAPTagData empty( nullptr, "user", "" );
    SetPrivilegesFromXML( empty, flags );
    EXPECT_EQ( flags.size(), 3u );
}

SOAPUser UserHolding( std::map<std::uint32_t, std::vector<std::uint32_t>> const& grants ) {
    SOAPUser user;
    user.id = 7;
    for ( auto const& [contentSet, ids] : grants ) {
        for ( std::uint32_t privilege : ids ) {
            user.effective_content_set_privileges[contentSet].insert(
                IDNamePair{ privilege, "p" + std::to_string( privilege ) } );
        }
    }
    return user;
}

TEST( SOAPUserTest, OverridesGrantWhatAdministratorsAndContentAdministratorsImply ) {
    SOAPUser const nobody;
    EXPECT_FALSE( nobody.IsAdmin() );
    EXPECT_FALSE( nobody.HasFlagForAnyContentSet( ReadSensor, true ) );
    EXPECT_TRUE( nobody.GetFlagsForContentSet( 1 ).empty() );
    EXPECT_FALSE( nobody.VerifyFlagsForAnyContentSet( ReadSensor, true ).permitted );
    EXPECT_EQ( nobody.last_login, AbsoluteTimeEpoch() );

    SOAPUser const contentAdmin = UserHolding( { { 5, { ContentAdministrator } } } );
    EXPECT_TRUE( contentAdmin.HasFlagForAnyContentSet( ReadSensor, true ) );
    EXPECT_FALSE( contentAdmin.HasFlagForAnyContentSet( ReadSensor, false ) );
    EXPECT_FALSE( contentAdmin.HasFlagForAnyContentSet( WriteUser, true ) );
    EXPECT_TRUE( contentAdmin.HasFlagForContentSet( ReadSensor, 5, true ) );
    EXPECT_FALSE( contentAdmin.HasFlagForContentSet( ReadSensor, 6, true ) );
    EXPECT_TRUE( contentAdmin.CanReadAllContent() );
    EXPECT_TRUE( contentAdmin.CanWriteAllContent() );
    EXPECT_TRUE( contentAdmin.IsContentAdmin() );
    EXPECT_FALSE( contentAdmin.IsAdmin() );

    SOAPUser const admin = UserHolding( { { 3, { Administrator } } } );
    for ( std::int32_t i = 0; i <= Unknown; ++i ) {
        EXPECT_TRUE( admin.HasFlagForAnyContentSet( static_cast<PrivilegeFlags>( i ), true ) );
    }
    EXPECT_FALSE( admin.HasFlagForAnyContentSet( ReadSensor, false ) );
    // Administrator entries of other content sets do not count for one content set.
    EXPECT_FALSE( admin.HasFlagForContentSet( ReadSensor, 4, true ) );

    SOAPUser const setAdmin = UserHolding( { { 1, { ContentSetAdministrator } } } );
    EXPECT_TRUE( setAdmin.CanReadAllContent() );
    EXPECT_FALSE( setAdmin.CanWriteAllContent() );
    EXPECT_FALSE( setAdmin.IsContentAdmin() );
}

TEST( SOAPUserTest, VerifyingIsAnyOfAndUnknownIdsAreLoggedAndLeftOut ) {
    SOAPUser const writer = UserHolding( { { 2, { WritePackage } } } );
    RBACPermissionResult const result =
        writer.VerifyFlagsForAnyContentSet( ReadPackage, WritePackage, false );
    EXPECT_TRUE( result.permitted );
    EXPECT_EQ( result.privileges, ( std::set<PrivilegeFlags>{ ReadPackage, WritePackage } ) );
    EXPECT_FALSE(
        writer.VerifyFlagsForAnyContentSet( std::set<PrivilegeFlags>{}, true ).permitted );

    SOAPUser const odd = UserHolding( { { 3, { 40, ReadSensor } } } );
    CapturedLog log;
    EXPECT_EQ( odd.GetFlagsForContentSet( 3 ), std::set<PrivilegeFlags>{ ReadSensor } );
    EXPECT_TRUE( log.Contains( "Unknown privilege flag for user: 7 (40)" ) );
    EXPECT_TRUE( odd.HasFlagForAnyContentSet( static_cast<PrivilegeFlags>( 40 ), false ) );
}

TEST( SOAPUserTest, EqualityIgnoresWhatIsNotIdentityOrPrivileges ) {
    SOAPUser const base = UserHolding( { { 1, { ReadSensor } } } );
    SOAPUser other = base;
    other.last_login = AbsoluteTime( 100.0 );
    other.roles.insert( { 1, "role" } );
    other.locked_out = SOAPUser::LockedOutByDirectorySync;
    other.deleted_flag = true;
    other.effective_group_id = 9;
    other.external_id = "x";
    other.external_ldap_port = 389;
    EXPECT_EQ( base, other );
    EXPECT_FALSE( base.HasSameEffectiveGroup( other ) );

    SOAPUser renamed = base;
    renamed.effective_content_set_privileges[1] = { IDNamePair{ ReadSensor, "other name" } };
    EXPECT_NE( base, renamed );
    EXPECT_FALSE( base.HasSameRBACPrivileges( renamed ) );

    SOAPUser first = base;
    SOAPUser second = base;
    first.metadata = { SOAPMetadata{ -1, false, "a", "1" }, SOAPMetadata{ -1, false, "b", "2" } };
    second.metadata = { first.metadata[1], first.metadata[0] };
    EXPECT_NE( first, second );
    second.metadata = first.metadata;
    second.metadata[0].id = 12;
    EXPECT_EQ( first, second );
}

}  // namespace
