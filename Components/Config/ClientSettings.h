// ClientSettings.h - the settings a server pushes to its agents, their hash, and cached getters.

#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Config/GetterFunc.h"
#include "Foundation/Date.h"
#include "Runtime/CronSchedule.h"
#include "Runtime/TimeDifference.h"

// One pushed setting: a text or a number, and whether it overrides the agent's own value (else
// it only serves as the default of the agent's setting).
struct ClientSetting {
    std::string textValue;
    unsigned int numericValue = 0;
    bool isOverride = false;
    bool isText = false;
};

// Whether the two carry the same value: kind, override flag, and the text or the number.
bool SameValue( ClientSetting const& a, ClientSetting const& b );

// Name to setting, in byte order of the names. Agent and server compare GetSettingsHash() to
// decide whether the settings must be sent again, so the hash is computed byte for byte as both
// sides expect. Not locked: its owner serialises access.
class ClientSettings {
public:
    ClientSettings() = default;

    // Each replaces the whole record of that name.
    void SetSetting( std::string const& name, ClientSetting const& setting );
    void SetSetting( std::string const& name, std::string const& text, bool isOverride );
    void SetSetting( std::string const& name, unsigned int value, bool isOverride );

    // The readers look only at whether the name is present, not at its kind: a numeric read of
    // a text setting gives 0, a text read of a numeric setting "".
    unsigned int GetNumericValue( std::string const& name, unsigned int defaultValue ) const;
    // The smaller of GetNumericValue( name, defaultValue ) and max; the default is clamped too.
    unsigned int GetNumericValueWithMax( std::string const& name,
                                         unsigned int defaultValue,
                                         unsigned int max ) const;
    // Calls the default getter on every read, also when the name is present.
    unsigned int GetNumericValueWithFunc( std::string const& name,
                                          GetterFunc<unsigned int> const& defaultGetter ) const;
    TimeDifference GetTimeDifferenceValue( std::string const& name,
                                           TimeDifference unit,
                                           unsigned int defaultValue ) const;
    TimeDifference GetTimeDifferenceValueWithFunc(
        std::string const& name,
        TimeDifference unit,
        GetterFunc<unsigned int> const& defaultGetter ) const;
    std::string GetTextValue( std::string const& name, std::string const& defaultValue ) const;

    std::map<std::string, ClientSetting> const& GetSettings() const { return m_settings; }

    // The hash of a copy of the map.
    unsigned int GetSettingsHash() const;

private:
    std::map<std::string, ClientSetting> m_settings;
};

// 0 for an empty map. Otherwise, for each entry in name order: isOverride, isText and !isText as
// 32-bit big-endian integers, the name's bytes, then the text's bytes or the number as a 32-bit
// big-endian integer, with no lengths or terminators; the low 32 bits of the 64-bit FNV-1a hash
// of all these bytes.
unsigned int GetSettingsHash( std::map<std::string, ClientSetting> settings );

// Makes cached getters over a ClientSettings for jobs that read settings on their own threads.
// A getter computes its value once when made and again only on Refresh()/RefreshAll(), so jobs
// see a change from the cycle after the owner reloaded the settings. Getters read under a lock of
// their own, so RefreshAll may run while jobs read. The collection owns every getter it made;
// the pointers stay valid for its lifetime. The ClientSettings and every default getter must
// outlive the collection.
class ClientSettingsCollection {
public:
    explicit ClientSettingsCollection( ClientSettings& settings );
    ~ClientSettingsCollection();

    ClientSettingsCollection( ClientSettingsCollection const& ) = delete;
    ClientSettingsCollection& operator=( ClientSettingsCollection const& ) = delete;

    CachedGetterFunc<unsigned int>* AddIntGetter( std::function<unsigned int()> const& function );
    CachedGetterFunc<TimeDifference>* AddTimeGetter(
        std::function<TimeDifference()> const& function );
    CachedGetterFunc<std::string>* AddStringGetter( std::function<std::string()> const& function );

    CachedGetterFunc<unsigned int>* MakeGetter( std::string const& name,
                                                unsigned int defaultValue );
    CachedGetterFunc<unsigned int>* MakeGetterWithMax( std::string const& name,
                                                       unsigned int defaultValue,
                                                       unsigned int max );
    CachedGetterFunc<unsigned int>* MakeGetter( std::string const& name,
                                                GetterFunc<unsigned int> const& defaultGetter );
    CachedGetterFunc<std::string>* MakeGetter( std::string const& name,
                                               std::string const& defaultValue );
    CachedGetterFunc<TimeDifference>* MakeGetter( std::string const& name,
                                                  TimeDifference unit,
                                                  unsigned int defaultValue );
    CachedGetterFunc<TimeDifference>* MakeGetter( std::string const& name,
                                                  TimeDifference unit,
                                                  GetterFunc<unsigned int> const& defaultGetter );

    // Reads name + "_minute" (at most 59), name + "_hour" (at most 23) and name + "_day_of_week"
    // (at most 6, 0 = Sunday).
    CronScheduleGetter MakeScheduledGetter( std::string const& name,
                                            unsigned int minute,
                                            unsigned int hour,
                                            unsigned int dayOfWeek );
    CronScheduleGetter MakeScheduledGetter( std::string const& name,
                                            unsigned int minute,
                                            unsigned int hour,
                                            DayOfWeek day );

    // Refreshes the number getters, then the text getters, then the time getters, each in the
    // order they were made.
    void RefreshAll();

private:
    ClientSettings& m_settings;
    std::vector<std::unique_ptr<CachedGetterFunc<unsigned int>>> m_intGetters;
    std::vector<std::unique_ptr<CachedGetterFunc<TimeDifference>>> m_timeGetters;
    std::vector<std::unique_ptr<CachedGetterFunc<std::string>>> m_stringGetters;
};
