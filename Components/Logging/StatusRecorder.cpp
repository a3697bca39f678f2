// StatusRecorder.cpp - status records of recurring server work and their log lines.

#include "Logging/StatusRecorder.h"

#include <algorithm>
#include <sstream>

#include "Config/AppConfig.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/TypeToString.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"

namespace {

std::string const kNoStatus = "<no status>";

// An instant that cannot be written gives an empty field; the rest of the line still counts.
std::string TimeText( AbsoluteTime time ) {
    return TypeToString( time, std::string() );
}

std::string RemoveBlanks( std::string name ) {
    name.erase( std::remove( name.begin(), name.end(), ' ' ), name.end() );
    return name;
}

}  // namespace

StatusRecorderConfiguration::StatusRecorderConfiguration( ThreadModel& threads,
                                                          AppConfig const& config )
    : m_config( config ), m_lock( threads.NewReadWriteLock() ) {
    RefreshConfiguration();
}

void StatusRecorderConfiguration::RefreshConfiguration() {
    m_statusLogMode.store(
        m_config.GetNumericWith( "Logs.EnableStatusLog", 2 ).Min( 0 ).Max( 3 ).Get() );
    m_statusLogLevel.store(
        m_config.GetNumericWith( "Logs.StatusLogVerbosityLevel", 0 ).Min( 0 ).Max( 100 ).Get() );
    std::map<std::string, StatusRecorderConfigSettings> copy;
    {
        ReadLock lock = LockForReading( *m_lock );
        copy = m_recorders;
    }
    for ( auto& [name, settings] : copy ) {
        settings = LoadRecorderConfig( name );
    }
    WriteLock lock = LockForWriting( *m_lock );
    m_recorders.swap( copy );
}

StatusRecorderConfiguration::StatusRecorderConfigSettings
StatusRecorderConfiguration::GetRecorderConfig( std::string const& name ) {
    {
        ReadLock lock = LockForReading( *m_lock );
        auto const found = m_recorders.find( name );
        if ( found != m_recorders.end() ) {
            return found->second;
        }
    }
    WriteLock lock = LockForWriting( *m_lock );
    StatusRecorderConfigSettings const settings = LoadRecorderConfig( name );
    m_recorders[name] = settings;
    return settings;
}

StatusRecorderConfiguration::StatusRecorderConfigSettings
StatusRecorderConfiguration::LoadRecorderConfig( std::string const& name ) const {
    StatusRecorderConfigSettings settings;
    std::string const key = "Logs.Enable" + name;
    unsigned int const mode = m_statusLogMode.load();
    if ( mode != 0 ) {
        settings.SetLoggingEnabled( m_config.GetNumericWith( key, mode ).Min( 0 ).Max( 3 ).Get() ==
                                    1 );
    }
    settings.SetHistoryTracking( false );
    settings.SetLogLevel(
        m_config.GetNumericWith( key, m_statusLogLevel.load() ).Min( 0 ).Max( 100 ).Get() );
    return settings;
}

StatusRecorder::StatusRecord::StatusRecord( Clock& clock )
    : m_clock( &clock ), m_start( clock.Now() ) {}

AbsoluteTime StatusRecorder::StatusRecord::Now() const {
    return m_clock != nullptr ? m_clock->Now() : AbsoluteTime();
}

void StatusRecorder::StatusRecord::AddProperty( std::string const& key, std::string const& value ) {
    m_properties.push_back( { Now(), key, value } );
}

void StatusRecorder::StatusRecord::AddMessage( std::string const& message ) {
    AddProperty( message, "" );
}

void StatusRecorder::StatusRecord::UpdateMessage( std::string const& message ) {
    if ( m_properties.empty() ) {
        AddMessage( message );
        return;
    }
    m_properties.back().key = message;
    m_properties.back().time = Now();
}

std::string StatusRecorder::StatusRecord::GetStatus() const {
    if ( m_properties.empty() ) {
        return kNoStatus;
    }
    StatusRecordProperty const& last = m_properties.back();
    return last.value.empty() ? last.key : last.key + ": " + last.value;
}

unsigned int StatusRecorder::StatusRecord::GetDurationMS() const {
    if ( m_properties.empty() ) {
        return 0;
    }
    double const milliseconds = ( m_properties.back().time - m_start ).Seconds() / 0.001;
    return Nearby<unsigned int>( milliseconds );
}

std::string StatusRecorder::StatusRecord::GetSummary() const {
    if ( m_properties.empty() ) {
        return TimeText( m_start ) + " Status: " + kNoStatus + "\n";
    }
    std::string summary;
    for ( StatusRecordProperty const& entry : m_properties ) {
        summary += TimeText( entry.time ) + " " + entry.key;
        if ( !entry.value.empty() ) {
            summary += ": " + entry.value;
        }
        summary += "\n";
    }
    summary += TimeText( m_start ) +
               " Duration: " + TypeToString( GetDurationMS(), std::string() ) + "ms\n";
    return summary;
}

StatusRecorder::StatusRecorder( ThreadModel& threads,
                                Clock& clock,
                                std::string const& name,
                                StatusRecorderConfiguration& configuration )
    : m_configuration( configuration ),
      m_name( RemoveBlanks( name ) ),
      m_clock( clock ),
      m_lock( threads.NewReadWriteLock() ) {
    NewRecord();
}

StatusRecorderConfiguration::StatusRecorderConfigSettings StatusRecorder::Settings() const {
    std::uint64_t const packed = m_settings.load();
    StatusRecorderConfiguration::StatusRecorderConfigSettings settings;
    settings.SetLoggingEnabled( ( packed & 1u ) != 0 );
    settings.SetHistoryTracking( ( packed & 2u ) != 0 );
    settings.SetLogLevel( static_cast<unsigned int>( packed >> 8 ) );
    return settings;
}

void StatusRecorder::NewRecord() {
    // Settings first: the recorder never holds its lock while calling into the configuration.
    auto const settings = m_configuration.GetRecorderConfig( m_name );
    std::uint64_t const packed =
        ( settings.IsLoggingEnabled() ? 1u : 0u ) |
        ( settings.IsHistoryTrackingEnabled() ? 2u : 0u ) |
        ( static_cast<std::uint64_t>( settings.GetLogVerbosityLevel() ) << 8 );
    m_settings.store( packed );
    WriteLock lock = LockForWriting( *m_lock );
    if ( settings.IsHistoryTrackingEnabled() || m_records.empty() ) {
        m_records.emplace_back( m_clock );
    } else {
        m_records.back() = StatusRecord( m_clock );
    }
}

void StatusRecorder::Log( std::string const& text, std::string const* value ) const {
    auto const settings = Settings();
    if ( settings.IsLoggingEnabled() ) {
        LogStream statement( settings.GetLogVerbosityLevel(), LogName::General,
                             GetDynamicLogThreshold() );
        if ( statement.IsEnabled() ) {
            // A failed insertion is discarded, so that logging never costs the record its change.
            try {
                statement << "[STATUS:" << m_name << "]: " << text;
                if ( value != nullptr ) {
                    statement << " = " << *value;
                }
                statement << std::endl;
            } catch ( ... ) {
            }
        }
    }
}

void StatusRecorder::AddProperty( std::string const& key, std::string const& value ) {
    Log( key, &value );
    WriteLock lock = LockForWriting( *m_lock );
    m_records.back().AddProperty( key, value );
}

void StatusRecorder::AddMessage( std::string const& message ) {
    Log( message );
    WriteLock lock = LockForWriting( *m_lock );
    m_records.back().AddMessage( message );
}

void StatusRecorder::UpdateMessage( std::string const& message ) {
    Log( message );
    WriteLock lock = LockForWriting( *m_lock );
    m_records.back().UpdateMessage( message );
}

StatusRecorder::StatusRecord StatusRecorder::GetCurrentRecord() const {
    ReadLock lock = LockForReading( *m_lock );
    return m_records.back();
}

std::vector<StatusRecorder::StatusRecord> StatusRecorder::GetRecords() const {
    ReadLock lock = LockForReading( *m_lock );
    return m_records;
}

std::string StatusRecorder::GetLatestRecordStatus() const {
    StatusRecord const record = GetCurrentRecord();
    if ( record.GetProperties().empty() ) {
        return TimeText( record.GetStart() ) + " Status: " + kNoStatus;
    }
    return TimeText( record.GetProperties().back().time ) + " Status: " + record.GetStatus() +
           "\n" + TimeText( record.GetStart() ) +
           " Duration: " + TypeToString( record.GetDurationMS(), std::string() ) + "ms\n";
}

std::string StatusRecorder::GetLatestRecordSummary() const {
    return GetCurrentRecord().GetSummary();
}

std::string StatusRecorder::GetRecordSummary() const {
    std::string summary;
    for ( StatusRecord const& record : GetRecords() ) {
        summary += record.GetSummary();
    }
    return summary;
}
