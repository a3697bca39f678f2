// SettingsCache.h - the in-memory cache of the server's global settings and its registration.

#pragma once

#include <map>
#include <string>
#include <vector>

#include "Foundation/Owned.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/TimeDifference.h"
#include "Server/Settings/SystemSetting.h"

class ThreadModel;

// Global settings by name, with typed getters that fall back to the caller's default. Safe from
// any thread: readers share the lock, writers hold it alone, and every result is a copy. The
// virtual hooks attach a backing store; this base keeps the settings in memory only, so tests fill
// it with SetSetting( setting, 0, false ).
//
// The typed getters clamp what they return, stored value and caller's default alike, so that a
// stored 0 or negative number cannot turn a periodic loop into a busy one or a batch into an
// empty one. The kind of a setting comes from its name:
//   - an interval (the name holds "_interval" or "Interval"): at least 1, that is one of the
//     units it is counted in (1 second, 1 millisecond, ...); a whole-number read of it is at
//     least 1 too, so 0.5 read as unsigned gives 1, not 0;
//   - a batch size (the name holds "batch_size", "BatchSize" or "_per_batch"): at least 1;
//   - any duration read through GetTimeDifferenceSettingValue: at least 0 seconds.
// NaN is not clamped: the whole-number reads throw for it as before.
class SettingsCache {
public:
    // What a setting's name says of its minimum.
    enum class SettingKind { Plain, Interval, BatchSize };

    static SettingKind KindOfSetting( std::string const& name );

    explicit SettingsCache( ThreadModel& threadModel );

    virtual ~SettingsCache();

    SettingsCache( SettingsCache const& ) = delete;
    SettingsCache& operator=( SettingsCache const& ) = delete;

    // Brings the cache up to date from the backing store.
    virtual bool Refresh() { return true; }

    virtual void DoResetCache() {}

    virtual bool ExistsSettingInBackingStore( unsigned ) { return false; }

    virtual bool ExistsSettingInBackingStore( std::string const& ) { return false; }

    // Writes the setting and returns it as stored (with its id).
    virtual SystemSetting StoreSettingInBackingStore( SystemSetting const& setting, unsigned ) {
        return setting;
    }

    // Deleted settings never; others when privileged or publicly readable.
    static bool CanReadSetting( SystemSetting const& setting, bool privileged );

    // The typed getters read privileged and give the default for a missing or deleted setting.
    double GetNumericSettingValue( std::string const& name, double otherwise ) const;

    // Saturated into 32 bits; NaN throws ConversionLostNaN.
    unsigned GetUInt32SettingValue( std::string const& name, double otherwise ) const;

    // The setting's number (or the default count) times the unit, not rounded; clamped as above.
    TimeDifference GetTimeDifferenceSettingValue( std::string const& name,
                                                  unsigned defaultCount,
                                                  TimeDifference unit ) const;

    // The default counted in units first (saturated; NaN throws ConversionLostNaN).
    TimeDifference GetTimeDifferenceSettingValue( std::string const& name,
                                                  TimeDifference otherwise,
                                                  TimeDifference unit ) const;

    std::string GetTextSettingValue( std::string const& name, std::string const& otherwise ) const;

    // Whether a readable setting is cached. With checkBackingStore, a name the cache lacks but
    // the backing store holds refreshes the cache and is looked up again.
    bool ExistsSetting( std::string const& name, bool privileged, bool checkBackingStore );

    bool ExistsSettingByID( unsigned id, bool privileged, bool checkBackingStore );

    // Throws SystemSettingNotFound when missing or not readable.
    SystemSetting GetSetting( std::string const& name, bool privileged ) const;

    // The cached setting of the same name when readable, else the given one; never throws.
    SystemSetting GetSetting( SystemSetting const& setting, bool privileged ) const;

    // Throws SystemSettingNotFound with the id (unknown) or the name (not readable).
    SystemSetting GetSettingByID( unsigned id, bool privileged ) const;

    // The readable settings in name order.
    std::vector<SystemSetting> GetSettings( bool privileged ) const;

    std::vector<SystemSetting> GetSettingsWithPrefix( std::string const& prefix,
                                                      bool privileged ) const;

    // Replaces each element whose name is cached and readable by the cached setting.
    void GetUpdatedSettings( std::vector<SystemSetting>& settings, bool privileged ) const;

    // Stores the setting unless the cached one equals it (ids aside); returns it as cached.
    SystemSetting SetSetting( SystemSetting const& setting,
                              unsigned userId,
                              bool storeInBackingStore );

    void UpdateSettings( std::vector<SystemSetting> const& settings,
                         unsigned userId,
                         bool storeInBackingStore );

    void ResetCache();

private:
    // A cached setting with the kind its name gives, worked out once when it is stored.
    struct Entry {
        SystemSetting setting;
        SettingKind kind;
    };

    // Under the write lock: the setting under its name and, with an id, the id to its name.
    void Put( SystemSetting const& setting, WriteLock const& );

    // A copy of the readable setting, or nothing.
    Potential<SystemSetting> Find( std::string const& name, bool privileged ) const;

    // The setting's GetNumber( otherwise ), or otherwise when it is missing or deleted, with the
    // kind of the name.
    double ReadNumber( std::string const& name, double otherwise, SettingKind& kind ) const;

    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    std::map<std::string, Entry> m_settings;
    std::map<unsigned, std::string> m_names;
};

// The process-wide cache; a failed check when none is registered.
SettingsCache& GetGlobalSettingsCache();

// Registers the cache (not owned) in place of any other.
void RegisterGlobalSettingsCache( SettingsCache& cache );

void ClearGlobalSettingsCache();

bool IsGlobalSettingsCacheSet();

// Registers a cache for a scope and, on leaving, registers again the one it displaced, but only
// when its own cache is still the registered one.
class ScopedGlobalSettingsCacheRegistration {
public:
    explicit ScopedGlobalSettingsCacheRegistration( SettingsCache& cache );

    virtual ~ScopedGlobalSettingsCacheRegistration();

    ScopedGlobalSettingsCacheRegistration( ScopedGlobalSettingsCacheRegistration const& ) = delete;
    ScopedGlobalSettingsCacheRegistration& operator=(
        ScopedGlobalSettingsCacheRegistration const& ) = delete;

private:
    SettingsCache& m_cache;
    SettingsCache* m_previous;
};
