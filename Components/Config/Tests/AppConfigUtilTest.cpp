// AppConfigUtilTest.cpp - dotted key rules and subtree reads.

#include "Config/AppConfigUtil.h"

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Config/Tests/ProtectedValues.h"

using namespace AppConfigUtil;
using namespace SettingsTest;

TEST( AppConfigUtil, KeyPieces ) {
    EXPECT_EQ( "B", Join( "", "B" ) );
    EXPECT_EQ( "A.B", Join( "A", "B" ) );
    EXPECT_EQ( "A.", Join( "A", "" ) );
    EXPECT_EQ( "A", GetRootKey( "A.B.C" ) );
    EXPECT_EQ( "C", GetLeafKey( "A.B.C" ) );
    EXPECT_EQ( "AB", GetRootKey( "AB" ) );
    EXPECT_EQ( "AB", GetLeafKey( "AB" ) );
    EXPECT_EQ( "", GetRootKey( "" ) );
    EXPECT_EQ( "A.B", GetFirstChildKey( "A.B.C", "A" ) );
    EXPECT_EQ( "A.B", GetFirstChildKey( "A.B", "A" ) );
}

TEST( AppConfigUtil, FirstChildKeyRejectsKeysOutsideTheParent ) {
    for ( auto const& [key, parent] : std::vector<std::pair<std::string, std::string>>{
              { "AB.C", "A" }, { "A", "A" }, { "A.B", "" } } ) {
        try {
            GetFirstChildKey( key, parent );
            ADD_FAILURE() << key;
        } catch ( InvalidParentKey const& e ) {
            EXPECT_EQ( "InvalidParentKey:  Provided key '" + key + "' is not a child of parent '" +
                           parent + "'",
                       std::string( e.what() ) );
        }
    }
}

TEST( AppConfigUtil, SubtreesReadAsListsAndMaps ) {
    ScopedDataProtection protection;
    MockAppConfig config;
    config.SetString( "Peers.east.Address", "10.0.0.1" );
    config.SetNumeric( "Peers.east.Port", 52311 );
    config.SetString( "Peers.west.Address", "10.0.0.2" );
    config.SetProtectedString( "Peers.west.Secret", Protect( "s3" ) );
    config.SetString( "Peers.note", "n" );

    std::vector<AppConfigValue> list = LoadAsVector( config, "Peers" );
    ASSERT_EQ( 1u, list.size() );
    EXPECT_EQ( AppConfigValue( std::string( "n" ) ), list[0] );
    EXPECT_EQ( 1u, LoadAsMap( config, "Peers" ).count( "note" ) );

    std::vector<ValueMap> maps = LoadAsVectorOfMaps( config, "Peers" );
    ASSERT_EQ( 3u, maps.size() );
    EXPECT_EQ( "10.0.0.1", ExtractString( maps[0], "Address" ).Get() );
    EXPECT_EQ( 52311u, ExtractNumeric( maps[0], "Port" ).Get() );
    EXPECT_FALSE( ExtractString( maps[0], "Port" ).Exists() );
    EXPECT_TRUE( maps[1].empty() );
    EXPECT_FALSE( ExtractString( maps[2], "Secret" ).Exists() );
    EXPECT_EQ( "s3",
               std::string(
                   ExtractProtectedString( maps[2], "Secret" ).Get().GetUnsafeString().c_str() ) );

    std::map<std::string, ValueMap> named = LoadAsMapOfMaps( config, "Peers" );
    EXPECT_EQ( ( std::vector<std::string>{ "east", "note", "west" } ),
               ( std::vector<std::string>{ named.begin()->first, std::next( named.begin() )->first,
                                           named.rbegin()->first } ) );
}

TEST( AppConfigUtil, ListsFollowByteOrderOfKeys ) {
    MockAppConfig config;
    for ( unsigned i = 0; i <= 10; ++i ) {
        config.SetNumeric( "L." + std::to_string( i ), i );
    }
    std::vector<unsigned> order;
    for ( AppConfigValue const& value : LoadAsVector( config, "L" ) ) {
        order.push_back( value.GetNumeric() );
    }
    EXPECT_EQ( ( std::vector<unsigned>{ 0, 1, 10, 2, 3, 4, 5, 6, 7, 8, 9 } ), order );
}
