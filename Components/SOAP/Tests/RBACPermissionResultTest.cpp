// RBACPermissionResultTest.cpp - permission results, their exceptions and the texts
// administrators read in the access-control log.

#include "SOAP/RBAC/RBACPermissionResult.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "SOAP/RBAC/RBACException.h"

namespace {

using namespace SOAPPrivileges;

class RBACPermissionResultTest : public ::testing::Test {
protected:
    RBACPermissionResultTest() {
        static bool const started = InitializeCryptosystemNoFIPS();
        (void)started;
    }
};

// The exception the call throws; fails the test when it throws none.
template <typename Call>
RBACException Thrown( Call call ) {
    try {
        call();
    } catch ( RBACException const& e ) {
        return e;
    }
    ADD_FAILURE() << "no RBACException";
    return RBACException( "", "" );
}

TEST_F( RBACPermissionResultTest, GenerateContextJoinsTheTextsGiven ) {
    struct {
        char const* first;
        char const* second;
        char const* expected;
    } const cases[] = {
        { "", "", "Unspecified" },
        { "update dashboard group", "", "update dashboard group" },
        { "", "own words", "own words" },
        { "caller", "own words", "caller -> own words" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.first ) + "|" + c.second );
        EXPECT_EQ( GenerateContext( c.first, c.second ), c.expected );
    }
}

TEST_F( RBACPermissionResultTest, DetailsOfOnePrivilegeAndOfASet ) {
    struct {
        std::set<PrivilegeFlags> privileges;
        bool asSet;
        char const* kind;
        std::uint32_t id;
        char const* expected;
    } const cases[] = {
        // The one-privilege form names the object only when it has both a kind and an id.
        { { WritePackage }, false, "content set", 0, "'write package'" },
        { { WritePackage }, false, "", 7, "'write package'" },
        { { WritePackage }, false, "content set", 7, "'write package' for content set (ID: 7)" },
        { { static_cast<PrivilegeFlags>( 77 ) }, false, "", 0, "'unknown'" },
        { { ReadSensor }, true, "", 7, "Any of these privileges ('read sensor') (ID: 7)" },
        { { ReadSensor }, true, "package", 0, "Any of these privileges ('read sensor') for 'package'" },
        { {}, true, "", 0, "Any of these privileges ()" },
        // Ascending enumeration order, whatever order they were inserted in.
        { { ContentSetAdministrator, WriteDashboard },
          true,
          "package",
          12,
          "Any of these privileges ('write dashboard', 'content set administrator') for 'package' "
          "(ID: 12)" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.expected );
        std::string const details =
            c.asSet ? RBACException::BuildDetails( c.privileges, c.kind, c.id )
                    : RBACException::BuildDetails( *c.privileges.begin(), c.kind, c.id );
        EXPECT_EQ( details, c.expected );
        if ( !c.asSet ) {
            RBACException const e( "op", *c.privileges.begin(), c.kind, c.id );
            EXPECT_EQ( e.GetDetails(), std::string( "RBACInsufficientPrivilege\n - Operation: op\n"
                                                    " - Privileges: " ) +
                                           c.expected );
        }
    }
}

TEST_F( RBACPermissionResultTest, ThrowIfNotPermittedComposesTheLogTexts ) {
    RBACPermissionResult const refused( false, ContentSetAdministrator,
                                        "update package (forbidden for content set admin)",
                                        "package", 12 );
    RBACException const e = Thrown( [&] { refused.ThrowIfNotPermitted( "" ); } );
    EXPECT_EQ( e.GetType(), "RBACInsufficientPrivilege" );
    EXPECT_EQ( e.GetDetails(),
               "RBACInsufficientPrivilege\n"
               " - Operation: update package (forbidden for content set admin)\n"
               " - Privileges: Any of these privileges ('content set administrator') for "
               "'package' (ID: 12)" );
    // No message of its own: what() is the type name, as for every BasicException.
    EXPECT_STREQ( e.what(), "RBACException" );

    RBACPermissionResult const flags( false, ContentSetAdministrator, "", "", 0 );
    EXPECT_EQ( Thrown( [&] { flags.ThrowIfNotPermitted( "add content set role privilege" ); } )
                   .GetDetails(),
               "RBACInsufficientPrivilege\n - Operation: add content set role privilege\n"
               " - Privileges: Any of these privileges ('content set administrator')" );

    RBACPermissionResult const granted( true, ReadSensor, WritePackage, Administrator, "", "", 0 );
    EXPECT_NO_THROW( granted.ThrowIfNotPermitted( "x" ) );
    EXPECT_EQ( granted.privileges, ( std::set<PrivilegeFlags>{ Administrator, ReadSensor,
                                                               WritePackage } ) );
    EXPECT_EQ( RBACPermissionResult( true, ReadSensor, ReadSensor, "", "", 0 ).privileges.size(),
               1u );
}

TEST_F( RBACPermissionResultTest, AllowedIdsDecideOverThePermittedFlag ) {
    RBACPermissionResult granted( true, WritePackage, "add package", "content set", 4 );
    EXPECT_FALSE( granted.IsIDFound( 4 ) );
    EXPECT_FALSE( granted.permitted );

    RBACPermissionResult listed( false, WritePackage, "", "content set", 4 );
    listed.allowedIDs = { 2, 9 };
    EXPECT_NO_THROW( listed.ThrowIfIDNotFound( 9, "add package" ) );
    listed.permitted = true;
    // The text names the id asked for, not the result's own.
    EXPECT_EQ( Thrown( [&] { listed.ThrowIfIDNotFound( 5, "add package" ); } ).GetDetails(),
               "RBACInsufficientPrivilege\n - Operation: add package\n"
               " - Privileges: Any of these privileges ('write package') for 'content set' "
               "(ID: 5)" );
    EXPECT_TRUE( listed.IsIDFound( 2 ) );
    EXPECT_TRUE( listed.permitted );
}

TEST_F( RBACPermissionResultTest, InvalidOperationsAndReferenceIds ) {
    RBACException const invalid( "delete user", "Cannot delete yourself as current user" );
    EXPECT_EQ( invalid.GetType(), "RBACInvalidOperation" );
    EXPECT_EQ( invalid.GetDetails(),
               "RBACInvalidOperation\n - Operation: delete user\n"
               " - Details: Cannot delete yourself as current user" );
    EXPECT_EQ( invalid.ExceptionTypeToString( static_cast<RBACException::Types>( 2 ) ),
               "UnknownType" );

    RBACException const other( "approve saved action", "cannot approve your own saved action" );
    for ( std::string const& id : { invalid.GetReferenceID(), other.GetReferenceID() } ) {
        EXPECT_EQ( id.size(), 16u );
        EXPECT_EQ( id.find_first_not_of( "0123456789abcdef" ), std::string::npos ) << id;
    }
    EXPECT_NE( invalid.GetReferenceID(), other.GetReferenceID() );
    RBACException const copy = invalid;
    EXPECT_EQ( copy.GetReferenceID(), invalid.GetReferenceID() );
}

}  // namespace
