// AppConfigTest.cpp - typed reads and writes of the settings interface over the in-memory store.

#include "Config/AppConfig.h"

#include <sstream>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Config/Tests/ProtectedValues.h"
#include "Foundation/Assertions.h"

using namespace SettingsTest;

namespace {

// Counts the writes that reach the store.
class CountingAppConfig : public MockAppConfig {
public:
    void InternalSetString( std::string const& key, std::string const& value ) override {
        ++writes;
        MockAppConfig::InternalSetString( key, value );
    }

    void InternalSetProtectedString( std::string const& key,
                                     ProtectedString const& value ) override {
        ++writes;
        MockAppConfig::InternalSetProtectedString( key, value );
    }

    void InternalSetNumeric( std::string const& key, unsigned int value ) override {
        ++writes;
        MockAppConfig::InternalSetNumeric( key, value );
    }

    int writes = 0;
};

class AppConfigTest : public ::testing::Test {
protected:
    ScopedDataProtection protection;
    CountingAppConfig config;
};

}  // namespace

TEST_F( AppConfigTest, BoundedReadsApplyMinimumThenMaximumToDefaultAndStoredValues ) {
    EXPECT_EQ( 15u, config.GetNumericWith( "k", 10 ).Min( 20 ).Max( 15 ).Get() );
    EXPECT_EQ( 20u, config.GetNumericWith( "k", 10 ).Min( 20 ).Get() );
    EXPECT_EQ( 7u, config.GetNumericOr( "k", 7 ) );
    config.SetNumeric( "k", 100 );
    EXPECT_EQ( 50u, config.GetNumericWith( "k", 10 ).Max( 60 ).Max( 50 ).Get() );
    EXPECT_EQ( 100u, config.GetNumericWith( "k", 10 ).Min( 1 ).Get() );
}

TEST_F( AppConfigTest, ReadsNeverConvertBetweenStringsAndNumbers ) {
    config.SetString( "s", "30" );
    EXPECT_EQ( 5u, config.GetNumericOr( "s", 5 ) );
    EXPECT_TRUE( config.GetBoolOr( "s", true ) );
    EXPECT_FALSE( config.GetBool( "s" ).Exists() );
    EXPECT_EQ( "30", config.GetStringOr( "s", "x" ) );

    config.SetNumeric( "n", 2 );
    ASSERT_TRUE( config.GetBool( "n" ).Exists() );
    EXPECT_TRUE( config.GetBool( "n" ).Get() );
    EXPECT_FALSE( config.GetString( "n" ).Exists() );
    EXPECT_FALSE( config.GetProtectedString( "n" ).Exists() );
}

TEST_F( AppConfigTest, ProtectedValuesReadAsClearTextButDisplayHidden ) {
    config.SetProtectedString( "p", Protect( "abc" ) );
    EXPECT_EQ( "abc", config.GetStringOr( "p", "" ) );
    std::ostringstream shown;
    shown << config.GetValue( "p" ).Get();
    EXPECT_EQ( "[protected]", shown.str() );

    config.SetString( "plain", "abc" );
    Potential<ProtectedString> made = config.GetProtectedString( "plain" );
    ASSERT_TRUE( made.Exists() );
    EXPECT_EQ( "abc", std::string( made.Get().GetUnsafeString().c_str() ) );
    EXPECT_TRUE( config.GetValue( "plain" ).Get().IsString() );
}

TEST_F( AppConfigTest, SettersWriteOnlyWhenTheValueOrItsKindChanges ) {
    config.SetString( "a", "a" );
    config.SetString( "a", "a" );
    EXPECT_EQ( 1, config.writes );

    config.SetNumeric( "b", 5 );
    config.SetString( "b", "5" );
    EXPECT_EQ( 3, config.writes );
    EXPECT_TRUE( config.GetValue( "b" ).Get().IsString() );

    config.SetBool( "c", true );
    EXPECT_EQ( 1u, config.GetNumeric( "c" ).Get() );
    config.SetNumeric( "c", 1 );
    EXPECT_EQ( 4, config.writes );

    config.SetProtectedString( "p", Protect( "secret" ) );
    config.SetProtectedString( "p", config.GetValue( "p" ).Get().GetProtectedString() );
    EXPECT_EQ( 5, config.writes );
}

TEST_F( AppConfigTest, ValueGettersOfAnotherKindFailTheirAssertions ) {
    struct Case {
        AppConfigValue value;
        std::function<void( AppConfigValue const& )> get;
        char const* text;
    };

    Case cases[] = {
        { AppConfigValue( 1u ), []( AppConfigValue const& v ) { v.GetString(); },
          "Line 42: error: assertion 'IsString()' failed" },
        { AppConfigValue( std::string( "x" ) ), []( AppConfigValue const& v ) { v.GetNumeric(); },
          "Line 54: error: assertion 'IsNumeric()' failed" },
        { AppConfigValue(), []( AppConfigValue const& v ) { v.GetProtectedString(); },
          "Line 48: error: assertion 'IsProtectedString()' failed" },
    };
    for ( Case const& c : cases ) {
        try {
            c.get( c.value );
            ADD_FAILURE() << "no assertion for " << c.text;
        } catch ( Assertions::AssertionFailure const& failure ) {
            EXPECT_EQ( c.text, std::string( failure.what() ) );
        }
    }
}

TEST_F( AppConfigTest, ValuesCompareOnlyWithinTheirKind ) {
    EXPECT_EQ( AppConfigValue(), AppConfigValue() );
    EXPECT_TRUE( AppConfigValue( std::string( "5" ) ) == std::string( "5" ) );
    EXPECT_FALSE( AppConfigValue( std::string( "5" ) ) == 5u );
    EXPECT_TRUE( 5u == AppConfigValue( 5u ) );
    EXPECT_FALSE( AppConfigValue( std::string( "abc" ) ) == Protect( "abc" ) );
    // Protected values compare at rest: a copy is equal, a new protection of the same text is not
    // (each gets its own random key).
    ProtectedString const abc = Protect( "abc" );
    EXPECT_TRUE( abc == AppConfigValue( abc ) );
    EXPECT_FALSE( AppConfigValue( Protect( "abc" ) ) == AppConfigValue( Protect( "abc" ) ) );
    EXPECT_FALSE( AppConfigValue( Protect( "abc" ) ) == AppConfigValue( Protect( "abd" ) ) );
}

TEST( ProtectedSettingsValue, WithoutACryptosystemNothingIsProtected ) {
    MockAppConfig config;
    config.SetString( "plain", "x" );
    Cryptosystem* previous = InstallKorvelCryptosystem( nullptr );
    std::string secret = "hunter2";
    EXPECT_THROW( ProtectedString( secret, DataProtection::GetDefaultProtectorType() ),
                  UninitializedKorvelCryptoLibraryCryptosystem );
    EXPECT_THROW( config.GetProtectedString( "plain" ),
                  UninitializedKorvelCryptoLibraryCryptosystem );
    InstallKorvelCryptosystem( previous );
}

TEST( ProtectedSettingsValue, ConstructionZeroesTheGivenText ) {
    ScopedDataProtection protection;
    std::string text = "abc";
    ProtectedString secret( text, DataProtection::GetDefaultProtectorType() );
    EXPECT_EQ( std::string( 3, '\0' ), text );
    ProtectedString copy = secret;
    EXPECT_EQ( "abc", std::string( copy.GetUnsafeString().c_str() ) );
}

TEST( MockAppConfig, WritesMoveKeysBetweenKindsAndRemoveTakesSubtrees ) {
    ScopedDataProtection protection;
    MockAppConfig config;
    EXPECT_FALSE( config.GetValue( "A" ).Exists() );
    EXPECT_TRUE( config.GetRootKeys().empty() );
    EXPECT_TRUE( config.GetChildKeys( "A" ).empty() );

    config.SetString( "A", "s" );
    config.SetNumeric( "A", 3 );
    EXPECT_EQ( AppConfigValue( 3u ), config.GetValue( "A" ).Get() );
    config.SetProtectedString( "A.B", Protect( "x" ) );
    config.SetNumeric( "A.B.C", 1 );
    config.SetString( "AB", "keep" );
    EXPECT_EQ( ( std::set<std::string>{ "A", "AB" } ), config.GetRootKeys() );
    EXPECT_EQ( ( std::set<std::string>{ "A.B" } ), config.GetChildKeys( "A" ) );
    EXPECT_TRUE( config.GetChildKeys( "" ).empty() );

    config.Remove( "A" );
    EXPECT_FALSE( config.GetValue( "A" ).Exists() );
    EXPECT_FALSE( config.GetValue( "A.B" ).Exists() );
    EXPECT_FALSE( config.GetValue( "A.B.C" ).Exists() );
    EXPECT_EQ( ( std::set<std::string>{ "AB" } ), config.GetRootKeys() );
}
