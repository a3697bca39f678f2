// StatusRecorder.h - the latest run of a recurring piece of server work, and the shared
// settings that decide which recorders write "[STATUS:" lines.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "Foundation/Owned.h"
#include "Foundation/TypeToString.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/ReadWriteLock.h"

class AppConfig;
class Clock;
class ThreadModel;

// The status-log settings of a role, shared by all its recorders and reloaded periodically.
class StatusRecorderConfiguration {
public:
    class StatusRecorderConfigSettings {
    public:
        bool IsLoggingEnabled() const { return m_loggingEnabled; }

        bool IsHistoryTrackingEnabled() const { return m_historyTracking; }

        unsigned int GetLogVerbosityLevel() const { return m_logLevel; }

        void SetLoggingEnabled( bool enabled ) { m_loggingEnabled = enabled; }

        void SetHistoryTracking( bool enabled ) { m_historyTracking = enabled; }

        void SetLogLevel( unsigned int level ) { m_logLevel = level; }

        friend bool operator==( StatusRecorderConfigSettings const&,
                                StatusRecorderConfigSettings const& ) = default;

    private:
        bool m_loggingEnabled = false;
        bool m_historyTracking = false;
        unsigned int m_logLevel = 0;
    };

    // The settings store is not owned and must outlive the configuration.
    StatusRecorderConfiguration( ThreadModel& threads, AppConfig const& config );

    StatusRecorderConfiguration( StatusRecorderConfiguration const& ) = delete;
    StatusRecorderConfiguration& operator=( StatusRecorderConfiguration const& ) = delete;

    void RefreshConfiguration();
    // name is the blank-free recorder name; remembered on first use.
    StatusRecorderConfigSettings GetRecorderConfig( std::string const& name );
    StatusRecorderConfigSettings LoadRecorderConfig( std::string const& name ) const;

private:
    std::atomic<unsigned int> m_statusLogMode{ 0 };
    std::atomic<unsigned int> m_statusLogLevel{ 0 };
    AppConfig const& m_config;
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    std::map<std::string, StatusRecorderConfigSettings> m_recorders;
};

// Follows one recurring piece of work: each run is a record of timed messages and properties.
// Safe for concurrent use.
class StatusRecorder {
public:
    class StatusRecord {
    public:
        struct StatusRecordProperty {
            AbsoluteTime time;
            std::string key;
            std::string value;
        };

        StatusRecord() = default;
        explicit StatusRecord( Clock& clock );

        void AddProperty( std::string const& key, std::string const& value );
        void AddMessage( std::string const& message );
        // Retexts the last entry; with no entry yet the message becomes the first one.
        void UpdateMessage( std::string const& message );

        std::string GetStatus() const;
        // Throws ConversionLostNaN<unsigned int, double> when the times give no number.
        unsigned int GetDurationMS() const;
        std::string GetSummary() const;

        AbsoluteTime GetStart() const { return m_start; }

        std::vector<StatusRecordProperty> const& GetProperties() const { return m_properties; }

    private:
        AbsoluteTime Now() const;

        Clock* m_clock = nullptr;
        AbsoluteTime m_start;
        std::vector<StatusRecordProperty> m_properties;
    };

    // Blanks are removed from name; the recorder starts with an empty current record.
    StatusRecorder( ThreadModel& threads,
                    Clock& clock,
                    std::string const& name,
                    StatusRecorderConfiguration& configuration );

    StatusRecorder( StatusRecorder const& ) = delete;
    StatusRecorder& operator=( StatusRecorder const& ) = delete;

    void NewRecord();
    void AddProperty( std::string const& key, std::string const& value );

    template <typename T>
    requires std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long>

    void AddProperty( std::string const& key, T value ) {
        AddProperty( key, TypeToString( value, std::string() ) );
    }

    void AddMessage( std::string const& message );
    void UpdateMessage( std::string const& message );

    StatusRecord GetCurrentRecord() const;
    std::vector<StatusRecord> GetRecords() const;
    std::string GetLatestRecordStatus() const;
    std::string GetLatestRecordSummary() const;
    std::string GetRecordSummary() const;

    std::string const& GetName() const { return m_name; }

private:
    // "[STATUS:<name>]: " and the text, or "key = value" for a property, when the recorder logs.
    void Log( std::string const& text, std::string const* value = nullptr ) const;
    StatusRecorderConfiguration::StatusRecorderConfigSettings Settings() const;

    StatusRecorderConfiguration& m_configuration;
    // The settings packed in one word, so an addition beside NewRecord sees old or new whole:
    // bit 0 logging, bit 1 history, the level above.
    std::atomic<std::uint64_t> m_settings{ 0 };
    std::string m_name;
    Clock& m_clock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    std::vector<StatusRecord> m_records;
};
