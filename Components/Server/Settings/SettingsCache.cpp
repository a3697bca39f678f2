// SettingsCache.cpp - lookups, writes and the process-wide registration of the settings cache.

#include "Server/Settings/SettingsCache.h"

#include <atomic>

#include "Foundation/Assertions.h"
#include "Foundation/NumericConversion.h"
#include "Runtime/ThreadModel.h"

namespace {

std::atomic<SettingsCache*> g_globalSettingsCache{ nullptr };

}  // namespace

SettingsCache::SettingsCache( ThreadModel& threadModel )
    : m_lock( threadModel.NewReadWriteLock() ) {}

SettingsCache::~SettingsCache() = default;

bool SettingsCache::CanReadSetting( SystemSetting const& setting, bool privileged ) {
    return !setting.deleted_flag && ( privileged || setting.public_read_flag );
}

SettingsCache::SettingKind SettingsCache::KindOfSetting( std::string const& name ) {
    if ( name.find( "_interval" ) != std::string::npos ||
         name.find( "Interval" ) != std::string::npos ) {
        return SettingKind::Interval;
    }
    if ( name.find( "batch_size" ) != std::string::npos ||
         name.find( "BatchSize" ) != std::string::npos ||
         name.find( "_per_batch" ) != std::string::npos ) {
        return SettingKind::BatchSize;
    }
    return SettingKind::Plain;
}

Potential<SystemSetting> SettingsCache::Find( std::string const& name, bool privileged ) const {
    ReadLock const lock = LockForReading( *m_lock );
    auto const found = m_settings.find( name );
    if ( found == m_settings.end() || !CanReadSetting( found->second.setting, privileged ) ) {
        return {};
    }
    return found->second.setting;
}

double SettingsCache::ReadNumber( std::string const& name,
                                  double otherwise,
                                  SettingKind& kind ) const {
    {
        ReadLock const lock = LockForReading( *m_lock );
        auto const found = m_settings.find( name );
        if ( found != m_settings.end() ) {
            kind = found->second.kind;
            SystemSetting const& setting = found->second.setting;
            return setting.deleted_flag ? otherwise : setting.GetNumber( otherwise );
        }
    }
    kind = KindOfSetting( name );
    return otherwise;
}

namespace {

// Intervals and batch sizes of 0 or below become 1; NaN passes (comparisons with it are false).
double AtLeastOne( double value, SettingsCache::SettingKind kind ) {
    return kind != SettingsCache::SettingKind::Plain && value <= 0 ? 1.0 : value;
}

}  // namespace

double SettingsCache::GetNumericSettingValue( std::string const& name, double otherwise ) const {
    SettingKind kind;
    double const value = ReadNumber( name, otherwise, kind );
    return AtLeastOne( value, kind );
}

unsigned SettingsCache::GetUInt32SettingValue( std::string const& name, double otherwise ) const {
    SettingKind kind;
    double const number = ReadNumber( name, otherwise, kind );
    unsigned const value = Nearby<unsigned>( AtLeastOne( number, kind ) );
    return kind != SettingKind::Plain && value == 0 ? 1u : value;
}

TimeDifference SettingsCache::GetTimeDifferenceSettingValue( std::string const& name,
                                                             unsigned defaultCount,
                                                             TimeDifference unit ) const {
    SettingKind kind;
    double const number = ReadNumber( name, defaultCount, kind );
    double const count = AtLeastOne( number, kind );
    double const seconds = count * unit.Seconds();
    return TimeDifference( seconds < 0 ? 0.0 : seconds );
}

TimeDifference SettingsCache::GetTimeDifferenceSettingValue( std::string const& name,
                                                             TimeDifference otherwise,
                                                             TimeDifference unit ) const {
    return GetTimeDifferenceSettingValue( name, Nearby<unsigned>( otherwise / unit ), unit );
}

std::string SettingsCache::GetTextSettingValue( std::string const& name,
                                                std::string const& otherwise ) const {
    ReadLock const lock = LockForReading( *m_lock );
    auto const found = m_settings.find( name );
    if ( found == m_settings.end() || found->second.setting.deleted_flag ) {
        return otherwise;
    }
    return found->second.setting.GetText( otherwise );
}

bool SettingsCache::ExistsSetting( std::string const& name,
                                   bool privileged,
                                   bool checkBackingStore ) {
    {
        ReadLock const lock = LockForReading( *m_lock );
        auto const found = m_settings.find( name );
        if ( found != m_settings.end() ) {
            return CanReadSetting( found->second.setting, privileged );
        }
    }
    if ( !checkBackingStore || !ExistsSettingInBackingStore( name ) ) {
        return false;
    }
    Refresh();
    return ExistsSetting( name, privileged, false );
}

bool SettingsCache::ExistsSettingByID( unsigned id, bool privileged, bool checkBackingStore ) {
    std::string name;
    {
        ReadLock const lock = LockForReading( *m_lock );
        auto const found = m_names.find( id );
        if ( found != m_names.end() ) {
            name = found->second;
        }
    }
    if ( !name.empty() ) {
        return ExistsSetting( name, privileged, false );
    }
    if ( !checkBackingStore || !ExistsSettingInBackingStore( id ) ) {
        return false;
    }
    Refresh();
    return ExistsSettingByID( id, privileged, false );
}

SystemSetting SettingsCache::GetSetting( std::string const& name, bool privileged ) const {
    Potential<SystemSetting> setting = Find( name, privileged );
    if ( !setting.Exists() ) {
        throw SystemSettingNotFound( name );
    }
    return setting.Get();
}

SystemSetting SettingsCache::GetSetting( SystemSetting const& setting, bool privileged ) const {
    Potential<SystemSetting> cached = Find( setting.name, privileged );
    return cached.Exists() ? cached.Get() : setting;
}

SystemSetting SettingsCache::GetSettingByID( unsigned id, bool privileged ) const {
    std::string name;
    {
        ReadLock const lock = LockForReading( *m_lock );
        auto const found = m_names.find( id );
        if ( found == m_names.end() ) {
            throw SystemSettingNotFound( std::to_string( id ) );
        }
        name = found->second;
    }
    return GetSetting( name, privileged );
}

std::vector<SystemSetting> SettingsCache::GetSettings( bool privileged ) const {
    return GetSettingsWithPrefix( std::string(), privileged );
}

std::vector<SystemSetting> SettingsCache::GetSettingsWithPrefix( std::string const& prefix,
                                                                 bool privileged ) const {
    std::vector<SystemSetting> settings;
    ReadLock const lock = LockForReading( *m_lock );
    for ( auto at = m_settings.lower_bound( prefix );
          at != m_settings.end() && at->first.compare( 0, prefix.size(), prefix ) == 0; ++at ) {
        if ( CanReadSetting( at->second.setting, privileged ) ) {
            settings.push_back( at->second.setting );
        }
    }
    return settings;
}

void SettingsCache::GetUpdatedSettings( std::vector<SystemSetting>& settings,
                                        bool privileged ) const {
    for ( SystemSetting& setting : settings ) {
        Potential<SystemSetting> cached = Find( setting.name, privileged );
        if ( cached.Exists() ) {
            setting = cached.Get();
        }
    }
}

void SettingsCache::Put( SystemSetting const& setting, WriteLock const& ) {
    m_settings.insert_or_assign( setting.name, Entry{ setting, KindOfSetting( setting.name ) } );
    if ( setting.id != 0 ) {
        m_names.insert_or_assign( setting.id, setting.name );
    }
}

SystemSetting SettingsCache::SetSetting( SystemSetting const& setting,
                                         unsigned userId,
                                         bool storeInBackingStore ) {
    if ( ExistsSetting( setting.name, true, false ) ) {
        SystemSetting cached = GetSetting( setting.name, true );
        unsigned const cachedId = cached.id;
        cached.id = setting.id;
        if ( cached == setting ) {
            cached.id = cachedId;
            return cached;
        }
    }
    SystemSetting const stored =
        storeInBackingStore ? StoreSettingInBackingStore( setting, userId ) : setting;
    Put( stored, LockForWriting( *m_lock ) );
    return stored;
}

void SettingsCache::UpdateSettings( std::vector<SystemSetting> const& settings,
                                    unsigned userId,
                                    bool storeInBackingStore ) {
    WriteLock const lock = LockForWriting( *m_lock );
    for ( SystemSetting const& setting : settings ) {
        Put( storeInBackingStore ? StoreSettingInBackingStore( setting, userId ) : setting, lock );
    }
}

void SettingsCache::ResetCache() {
    DoResetCache();
    WriteLock const lock = LockForWriting( *m_lock );
    m_names.clear();
    m_settings.clear();
}

SettingsCache& GetGlobalSettingsCache() {
    SettingsCache* const ptr = g_globalSettingsCache.load();
    KORVEL_ASSERT( ptr != NULL );
    return *ptr;
}

void RegisterGlobalSettingsCache( SettingsCache& cache ) {
    g_globalSettingsCache.exchange( &cache );
}

void ClearGlobalSettingsCache() {
    g_globalSettingsCache.exchange( nullptr );
}

bool IsGlobalSettingsCacheSet() {
    return g_globalSettingsCache.load() != nullptr;
}

ScopedGlobalSettingsCacheRegistration::ScopedGlobalSettingsCacheRegistration( SettingsCache& cache )
    : m_cache( cache ), m_previous( g_globalSettingsCache.exchange( &cache ) ) {}

ScopedGlobalSettingsCacheRegistration::~ScopedGlobalSettingsCacheRegistration() {
    SettingsCache* expected = &m_cache;
    g_globalSettingsCache.compare_exchange_strong( expected, m_previous );
}
