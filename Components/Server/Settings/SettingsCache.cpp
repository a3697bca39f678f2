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

Potential<SystemSetting> SettingsCache::Find( std::string const& name, bool privileged ) const {
    ReadLock const lock = LockForReading( *m_lock );
    auto const found = m_settings.find( name );
    if ( found == m_settings.end() || !CanReadSetting( found->second, privileged ) ) {
        return {};
    }
    return found->second;
}

double SettingsCache::GetNumericSettingValue( std::string const& name, double otherwise ) const {
    Potential<SystemSetting> const setting = Find( name, true );
    return setting.Exists() ? setting.Get().GetNumber( otherwise ) : otherwise;
}

unsigned SettingsCache::GetUInt32SettingValue( std::string const& name, double otherwise ) const {
    return Nearby<unsigned>( GetNumericSettingValue( name, otherwise ) );
}

TimeDifference SettingsCache::GetTimeDifferenceSettingValue( std::string const& name,
                                                             unsigned defaultCount,
                                                             TimeDifference unit ) const {
    return TimeDifference( GetNumericSettingValue( name, defaultCount ) * unit.Seconds() );
}

std::string SettingsCache::GetTextSettingValue( std::string const& name,
                                                std::string const& otherwise ) const {
    Potential<SystemSetting> const setting = Find( name, true );
    return setting.Exists() ? setting.Get().GetText( otherwise ) : otherwise;
}

bool SettingsCache::ExistsSetting( std::string const& name, bool privileged, bool checkBackingStore ) {
    {
        ReadLock const lock = LockForReading( *m_lock );
        auto const found = m_settings.find( name );
        if ( found != m_settings.end() ) {
            return CanReadSetting( found->second, privileged );
        }
    }
    if ( !checkBackingStore || !ExistsSettingInBackingStore( name ) ) {
        return false;
    }
    Refresh();
    return ExistsSetting( name, privileged, false );
}

SystemSetting SettingsCache::GetSetting( std::string const& name, bool privileged ) const {
    Potential<SystemSetting> setting = Find( name, privileged );
    if ( !setting.Exists() ) {
        throw SystemSettingNotFound( name );
    }
    return setting.Get();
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
        if ( CanReadSetting( at->second, privileged ) ) {
            settings.push_back( at->second );
        }
    }
    return settings;
}

void SettingsCache::Put( SystemSetting const& setting, WriteLock const& ) {
    m_settings.insert_or_assign( setting.name, setting );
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
