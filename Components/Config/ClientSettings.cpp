// ClientSettings.cpp - the settings a server pushes to its agents, their hash, and cached getters.

#include "Config/ClientSettings.h"

#include <cstdint>

#include "Foundation/Range.h"

void ClientSettings::SetSetting( std::string const& name, ClientSetting const& setting ) {
    m_settings[name] = setting;
}

void ClientSettings::SetSetting( std::string const& name,
                                 std::string const& text,
                                 bool isOverride ) {
    SetSetting( name, ClientSetting{ text, 0, isOverride, true } );
}

void ClientSettings::SetSetting( std::string const& name, unsigned int value, bool isOverride ) {
    SetSetting( name, ClientSetting{ "", value, isOverride, false } );
}

unsigned int ClientSettings::GetNumericValue( std::string const& name,
                                              unsigned int defaultValue ) const {
    auto found = m_settings.find( name );
    return found == m_settings.end() ? defaultValue : found->second.numericValue;
}

unsigned int ClientSettings::GetNumericValueWithMax( std::string const& name,
                                                     unsigned int defaultValue,
                                                     unsigned int max ) const {
    unsigned int value = GetNumericValue( name, defaultValue );
    return value < max ? value : max;
}

unsigned int ClientSettings::GetNumericValueWithFunc(
    std::string const& name, GetterFunc<unsigned int> const& defaultGetter ) const {
    return GetNumericValue( name, defaultGetter() );
}

TimeDifference ClientSettings::GetTimeDifferenceValue( std::string const& name,
                                                       TimeDifference unit,
                                                       unsigned int defaultValue ) const {
    return unit * static_cast<double>( GetNumericValue( name, defaultValue ) );
}

TimeDifference ClientSettings::GetTimeDifferenceValueWithFunc(
    std::string const& name,
    TimeDifference unit,
    GetterFunc<unsigned int> const& defaultGetter ) const {
    return unit * static_cast<double>( GetNumericValueWithFunc( name, defaultGetter ) );
}

std::string ClientSettings::GetTextValue( std::string const& name,
                                          std::string const& defaultValue ) const {
    auto found = m_settings.find( name );
    return found == m_settings.end() ? defaultValue : found->second.textValue;
}

unsigned int ClientSettings::GetSettingsHash() const {
    return ::GetSettingsHash( m_settings );
}

namespace {

SplitRange<std::uint8_t*> AppendBigEndian32( SplitRange<std::uint8_t*> out, std::uint32_t value ) {
    std::uint8_t const bytes[4] = {
        static_cast<std::uint8_t>( value >> 24 ), static_cast<std::uint8_t>( value >> 16 ),
        static_cast<std::uint8_t>( value >> 8 ), static_cast<std::uint8_t>( value ) };
    return out << ConstOctetRange( bytes, bytes + 4 );
}

}  // namespace

bool SameValue( ClientSetting const& a, ClientSetting const& b ) {
    if ( a.isText != b.isText || a.isOverride != b.isOverride ) {
        return false;
    }
    return a.isText ? a.textValue == b.textValue : a.numericValue == b.numericValue;
}

unsigned int GetSettingsHash( std::map<std::string, ClientSetting> settings ) {
    if ( settings.empty() ) {
        return 0;
    }
    std::size_t size = 1024;
    for ( auto const& [name, setting] : settings ) {
        size += 12 + name.size() + ( setting.isText ? setting.textValue.size() : 4 );
    }
    std::vector<std::uint8_t> buffer( size );
    SplitRange<std::uint8_t*> out( AllAsArray( buffer ) );
    for ( auto const& [name, setting] : settings ) {
        out = AppendBigEndian32( out, setting.isOverride ? 1 : 0 );
        out = AppendBigEndian32( out, setting.isText ? 1 : 0 );
        out = AppendBigEndian32( out, setting.isText ? 0 : 1 );
        out = out << AsOctets( name );
        if ( setting.isText ) {
            out = out << AsOctets( setting.textValue );
        } else {
            out = AppendBigEndian32( out, setting.numericValue );
        }
    }
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for ( std::uint8_t byte : out.Fore() ) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return static_cast<unsigned int>( hash & 0xFFFFFFFFu );
}

ClientSettingsCollection::ClientSettingsCollection( ClientSettings& settings )
    : m_settings( settings ) {}

ClientSettingsCollection::~ClientSettingsCollection() {
    // Text getters first, then time getters, then number getters.
    m_stringGetters.clear();
    m_timeGetters.clear();
    m_intGetters.clear();
}

CachedGetterFunc<unsigned int>* ClientSettingsCollection::AddIntGetter(
    std::function<unsigned int()> const& function ) {
    m_intGetters.push_back( std::make_unique<CachedGetterFunc<unsigned int>>( function ) );
    return m_intGetters.back().get();
}

CachedGetterFunc<TimeDifference>* ClientSettingsCollection::AddTimeGetter(
    std::function<TimeDifference()> const& function ) {
    m_timeGetters.push_back( std::make_unique<CachedGetterFunc<TimeDifference>>( function ) );
    return m_timeGetters.back().get();
}

CachedGetterFunc<std::string>* ClientSettingsCollection::AddStringGetter(
    std::function<std::string()> const& function ) {
    m_stringGetters.push_back( std::make_unique<CachedGetterFunc<std::string>>( function ) );
    return m_stringGetters.back().get();
}

CachedGetterFunc<unsigned int>* ClientSettingsCollection::MakeGetter( std::string const& name,
                                                                      unsigned int defaultValue ) {
    ClientSettings& settings = m_settings;
    return AddIntGetter( [&settings, name, defaultValue] {
        return settings.GetNumericValue( name, defaultValue );
    } );
}

CachedGetterFunc<unsigned int>* ClientSettingsCollection::MakeGetterWithMax(
    std::string const& name, unsigned int defaultValue, unsigned int max ) {
    ClientSettings& settings = m_settings;
    return AddIntGetter( [&settings, name, defaultValue, max] {
        return settings.GetNumericValueWithMax( name, defaultValue, max );
    } );
}

CachedGetterFunc<unsigned int>* ClientSettingsCollection::MakeGetter(
    std::string const& name, GetterFunc<unsigned int> const& defaultGetter ) {
    ClientSettings& settings = m_settings;
    return AddIntGetter( [&settings, name, &defaultGetter] {
        return settings.GetNumericValueWithFunc( name, defaultGetter );
    } );
}

CachedGetterFunc<std::string>* ClientSettingsCollection::MakeGetter(
    std::string const& name, std::string const& defaultValue ) {
    ClientSettings& settings = m_settings;
    return AddStringGetter(
        [&settings, name, defaultValue] { return settings.GetTextValue( name, defaultValue ); } );
}

CachedGetterFunc<TimeDifference>* ClientSettingsCollection::MakeGetter(
    std::string const& name, TimeDifference unit, unsigned int defaultValue ) {
    ClientSettings& settings = m_settings;
    return AddTimeGetter( [&settings, name, unit, defaultValue] {
        return settings.GetTimeDifferenceValue( name, unit, defaultValue );
    } );
}

CachedGetterFunc<TimeDifference>* ClientSettingsCollection::MakeGetter(
    std::string const& name, TimeDifference unit, GetterFunc<unsigned int> const& defaultGetter ) {
    ClientSettings& settings = m_settings;
    return AddTimeGetter( [&settings, name, unit, &defaultGetter] {
        return settings.GetTimeDifferenceValueWithFunc( name, unit, defaultGetter );
    } );
}

CronScheduleGetter ClientSettingsCollection::MakeScheduledGetter( std::string const& name,
                                                                  unsigned int minute,
                                                                  unsigned int hour,
                                                                  unsigned int dayOfWeek ) {
    CachedGetterFunc<unsigned int>* day = MakeGetterWithMax( name + "_day_of_week", dayOfWeek, 6 );
    CachedGetterFunc<unsigned int>* hourGetter = MakeGetterWithMax( name + "_hour", hour, 23 );
    CachedGetterFunc<unsigned int>* minuteGetter =
        MakeGetterWithMax( name + "_minute", minute, 59 );
    return CronScheduleGetter( *minuteGetter, *hourGetter, *day );
}

CronScheduleGetter ClientSettingsCollection::MakeScheduledGetter( std::string const& name,
                                                                  unsigned int minute,
                                                                  unsigned int hour,
                                                                  DayOfWeek day ) {
    return MakeScheduledGetter( name, minute, hour, ( static_cast<unsigned int>( day ) + 7 ) % 7 );
}

void ClientSettingsCollection::RefreshAll() {
    for ( auto& getter : m_intGetters ) {
        getter->Refresh();
    }
    for ( auto& getter : m_stringGetters ) {
        getter->Refresh();
    }
    for ( auto& getter : m_timeGetters ) {
        getter->Refresh();
    }
}
