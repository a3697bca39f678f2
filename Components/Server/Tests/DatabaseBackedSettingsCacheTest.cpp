// DatabaseBackedSettingsCacheTest.cpp - the settings cache over global_settings: loading rows,
// following another connection's changes, surviving a missing table, and storing settings with
// their audit rows.

#include "Server/Settings/DatabaseBackedSettingsCache.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/AdjustableClock.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

SystemSetting Numeric( std::string const& name, double value ) {
    return SystemSetting::NumericSetting( name, value, Potential<double>() );
}

}  // namespace

class DatabaseBackedSettingsCacheTest : public DatabaseTest {
protected:
    DatabaseBackedSettingsCacheTest() : DatabaseTest( ServerSchema() ), m_wall( m_threads ) {}

    // Made once the rows a test starts from are in; returns with its first load applied.
    DatabaseBackedSettingsCache& MakeCache() {
        m_cache = std::make_unique<DatabaseBackedSettingsCache>( m_strings, m_threads, m_wall,
                                                                 m_stop, m_config );
        EXPECT_TRUE( m_cache->Refresh() );
        return *m_cache;
    }

    void RunOutside( std::string const& statements ) {
        SAConnection other;
        other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
        SACommand( &other, "set search_path to korvel; " + statements ).Execute();
    }

    std::string RowOutside( std::string const& columns, std::string const& name ) {
        std::vector<std::string> const rows =
            RowsFromOutside( "select concat_ws( ',', " + columns +
                             " ) from korvel.global_settings where name = '" + name + "'" );
        return rows.empty() ? "none" : rows.front();
    }

    std::vector<std::string> AuditsOutside() {
        return RowsFromOutside(
            "select concat_ws( ',', global_setting_id, user_id, audit_type, audit_name ) from "
            "korvel.global_settings_audit order by id" );
    }

    AdjustableClock m_wall;
    std::unique_ptr<DatabaseBackedSettingsCache> m_cache;
};

TEST_F( DatabaseBackedSettingsCacheTest, RowsLoadByTheirNumericValueWithTheirFlags ) {
    RunOutside(
        "insert into global_settings ( name, numeric_value, default_numeric_value, "
        "public_read_flag, value_system_flag ) values ( 'half', 2.5, 9, 1, 1 ), "
        "( 'zero', 0, null, 0, 0 );"
        "insert into global_settings ( name, text_value, default_text_value, override_flag ) "
        "values ( 'text', 'abc', 'def', 1 ), ( 'only_default', null, 'def', 0 );"
        // A default number without a value makes a text setting, so the default is not read.
        "insert into global_settings ( name, default_numeric_value ) values ( 'no_value', 30 );"
        "insert into global_settings ( name, numeric_value, deleted_flag ) values ( 'gone', 4, 1 "
        ");" );
    DatabaseBackedSettingsCache& cache = MakeCache();

    SystemSetting const half = cache.GetSetting( "half", false );
    EXPECT_FALSE( half.valueType );
    EXPECT_EQ( half.numericValue.Get(), 2.5 );
    EXPECT_EQ( half.defaultNumericValue.Get(), 9 );
    EXPECT_TRUE( half.public_read_flag && half.value_system_flag && !half.override_flag );
    EXPECT_NE( half.id, 0u );
    EXPECT_EQ( cache.GetSettingByID( half.id, true ), half );
    EXPECT_EQ( cache.GetNumericSettingValue( "zero", 7 ), 0 );
    EXPECT_EQ( cache.GetTextSettingValue( "text", "x" ), "abc" );
    EXPECT_TRUE( cache.GetSetting( "text", true ).override_flag );
    EXPECT_FALSE( cache.GetSetting( "only_default", true ).GetTextValue().Exists() );
    EXPECT_EQ( cache.GetTextSettingValue( "only_default", "x" ), "def" );
    EXPECT_TRUE( cache.GetSetting( "no_value", true ).valueType );
    EXPECT_EQ( cache.GetNumericSettingValue( "no_value", 7 ), 7 );
    EXPECT_FALSE( cache.ExistsSetting( "gone", true, false ) );
    EXPECT_EQ( cache.GetNumericSettingValue( "gone", 7 ), 7 );
    EXPECT_EQ( cache.GetSettings( true ).size(), 5u );
    EXPECT_EQ( cache.GetSettings( false ).size(), 1u );
}

// The refresh interval defaults to one second, and passes come without any request.
TEST_F( DatabaseBackedSettingsCacheTest,
        AChangeMadeOnAnotherConnectionArrivesByThePeriodicRefresh ) {
    RunOutside( "insert into global_settings ( name, numeric_value ) values ( 'limit', 1 )" );
    DatabaseBackedSettingsCache& cache = MakeCache();
    EXPECT_EQ( cache.GetRefreshIntervalMsForTesting(), 1000u );
    EXPECT_EQ( cache.GetNumericSettingValue( "limit", 0 ), 1 );

    RunOutside(
        "update global_settings set numeric_value = 5 where name = 'limit';"
        "insert into global_settings ( name, text_value ) values ( 'new', 'x' )" );
    EXPECT_TRUE( Eventually( [&] {
        return cache.GetNumericSettingValue( "limit", 0 ) == 5 &&
               cache.GetTextSettingValue( "new", "" ) == "x";
    } ) );
}

TEST_F( DatabaseBackedSettingsCacheTest, ARenamedTableIsLoggedKeepsTheCacheAndRecoversWhenBack ) {
    RunOutside( "insert into global_settings ( name, numeric_value ) values ( 'limit', 1 )" );
    DatabaseBackedSettingsCache& cache = MakeCache();
    SQLTimestamp const mark = cache.GetMarkForTesting();
    CapturedLog log;

    RunOutside( "alter table global_settings rename to global_settings_away" );
    EXPECT_TRUE( Eventually(
        [&] { return log.Contains( "Failure in refresh of DatabaseBackedSettingsCache - " ); } ) )
        << log.AllText();
    EXPECT_EQ( cache.GetNumericSettingValue( "limit", 0 ), 1 );
    EXPECT_EQ( cache.GetMarkForTesting(), mark );
    EXPECT_TRUE( cache.IsRunning() );

    RunOutside(
        "alter table global_settings_away rename to global_settings;"
        "update global_settings set numeric_value = 3 where name = 'limit'" );
    EXPECT_TRUE( Eventually( [&] { return cache.GetNumericSettingValue( "limit", 0 ) == 3; } ) );
    EXPECT_TRUE( mark < cache.GetMarkForTesting() );
}

TEST_F( DatabaseBackedSettingsCacheTest, StoresInsertUpdateDeleteAndReviveWithAuditRowsForUsers ) {
    DatabaseBackedSettingsCache& cache = MakeCache();

    // The server itself (user 0): inserted, no audit, the id known at once.
    SystemSetting const created = cache.SetSetting( Numeric( "made", 4 ), 0, true );
    EXPECT_NE( created.id, 0u );
    EXPECT_EQ( cache.GetSettingByID( created.id, true ).name, "made" );
    EXPECT_EQ( RowOutside( "id, numeric_value, deleted_flag", "made" ),
               std::to_string( created.id ) + ",4,0" );
    EXPECT_TRUE( AuditsOutside().empty() );

    // A user's change keeps the flags the setting carries, value_system_flag included.
    SystemSetting changed = cache.GetSetting( "made", true );
    changed.numericValue = 6.5;
    changed.value_system_flag = true;
    cache.SetSetting( changed, 7, true );
    EXPECT_EQ( RowOutside( "numeric_value, value_system_flag, server_setting_flag", "made" ),
               "6.5,1,1" );

    // Deleting clears the values and keeps the row.
    SystemSetting deleted = cache.GetSetting( "made", true );
    deleted.deleted_flag = true;
    cache.SetSetting( deleted, 7, true );
    EXPECT_EQ( RowOutside( "id, coalesce( numeric_value, -1 ), deleted_flag", "made" ),
               std::to_string( created.id ) + ",-1,1" );
    EXPECT_FALSE( cache.ExistsSetting( "made", true, false ) );

    // A new setting under the deleted one's name takes its row again.
    SystemSetting const revived = cache.SetSetting(
        SystemSetting::TextSetting( "made", std::string( "t" ), Potential<std::string>() ), 7,
        true );
    EXPECT_EQ( revived.id, created.id );
    EXPECT_EQ( RowOutside( "text_value, coalesce( numeric_value, -1 ), deleted_flag", "made" ),
               "t,-1,0" );
    EXPECT_EQ( cache.GetTextSettingValue( "made", "" ), "t" );

    std::string const id = std::to_string( created.id );
    EXPECT_EQ( AuditsOutside(), ( std::vector<std::string>{ id + ",7,1,made", id + ",7,2,made",
                                                            id + ",7,1,made" } ) );
    // A new setting stored by a user is audited as created.
    SystemSetting const other = cache.SetSetting( Numeric( "other", 1 ), 9, true );
    EXPECT_EQ( AuditsOutside().back(), std::to_string( other.id ) + ",9,0,other" );
}

TEST_F( DatabaseBackedSettingsCacheTest, ExistenceChecksReachTheTableAndRefreshTheCache ) {
    // No periodic pass and no minimum interval, so only the checks bring rows in.
    RunOutside(
        "insert into global_settings ( name, numeric_value ) values "
        "( 'global_settings_refresh_interval_seconds', 3600 ), "
        "( 'soap_cache_refresh_min_ms', 0 )" );
    DatabaseBackedSettingsCache& cache = MakeCache();
    ASSERT_TRUE( cache.Refresh() );  // the intervals read after the first pass apply from now

    RunOutside(
        "insert into global_settings ( name, numeric_value ) values ( 'late', 1 ), "
        "( 'later', 2 )" );
    EXPECT_FALSE( cache.ExistsSetting( "late", true, false ) );
    EXPECT_TRUE( cache.ExistsSetting( "late", true, true ) );
    EXPECT_FALSE( cache.ExistsSetting( "missing", true, true ) );

    unsigned const laterId = static_cast<unsigned>(
        std::stoul( RowsFromOutside( "select id from korvel.global_settings where name = "
                                     "'later'" )
                        .front() ) );
    EXPECT_FALSE( cache.ExistsSettingByID( laterId + 1, true, true ) );
    EXPECT_TRUE( cache.ExistsSettingByID( laterId, true, false ) );  // came with late's refresh

    // After a reset the next pass reloads every row, the deleted ones too.
    RunOutside( "update global_settings set deleted_flag = 1 where name = 'later'" );
    ASSERT_TRUE( cache.Refresh() );
    cache.ResetCache();
    EXPECT_TRUE( cache.GetMarkForTesting().IsZero() );
    EXPECT_TRUE( cache.GetSettings( true ).empty() );
    ASSERT_TRUE( cache.Refresh() );
    EXPECT_EQ( cache.GetNumericSettingValue( "late", 0 ), 1 );
    // A deleted setting asked for by value gives back what was asked.
    SystemSetting const asked = Numeric( "later", 8 );
    EXPECT_EQ( cache.GetSetting( asked, true ), asked );
    EXPECT_FALSE( cache.ExistsSettingByID( laterId, true, false ) );
    EXPECT_THROW( cache.GetSettingByID( laterId, true ), SystemSettingNotFound );
}
