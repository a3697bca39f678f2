// StringReporter.cpp - forwarding, reporting and remembering the texts behind hashes.

#include "Client/Questions/StringReporter.h"

#include "Client/Questions/HashedString.h"
#include "Client/Questions/ObservationHistoryCollection.h"
#include "Client/Questions/Observations.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"

StringReporter::StringReporter( Clock const& clock, StringReporterDatabase& database )
    : m_clock( clock ), m_database( database ) {}

bool StringReporter::TextMatchesHash( std::uint32_t hash, std::string_view text ) {
    return HashedString::ValidateHash( hash, text, false ) ||
           HashedString::ValidateHash( hash, text, true );
}

bool StringReporter::AlreadyReported( std::uint32_t whatHash, std::uint32_t stringHash ) const {
    return m_reported.count( Key{ whatHash, stringHash } ) != 0;
}

void StringReporter::LoadMissingHashes( std::vector<Key> const& keys ) {
    if ( keys.empty() ) {
        return;
    }
    try {
        for ( StringReporterDatabase::Row const& row : m_database.LookupAll( keys ) ) {
            m_reported[row.key] = row.lastActivity;
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to load string reporter hashes: " << WhatOfCaughtException() );
    }
}

void StringReporter::UpdateLastActivity( std::uint32_t whatHash,
                                         std::uint32_t stringHash,
                                         AbsoluteTime now ) {
    Key const key{ whatHash, stringHash };
    m_reported[key] = now;
    m_pending[key] = now;
}

void StringReporter::ReportStringsTo( std::vector<ObservationReport> const& reports,
                                      unsigned ttl,
                                      Output& output ) {
    std::vector<Key> missing;
    for ( ObservationReport const& report : reports ) {
        std::uint32_t const what = report.sensor.GetHash();
        if ( !AlreadyReported( what, what ) ) {
            missing.push_back( Key{ what, what } );
        }
        for ( ObservedValue const& value : report.strings ) {
            if ( !AlreadyReported( what, value.GetHash() ) ) {
                missing.push_back( Key{ what, value.GetHash() } );
            }
        }
    }
    LoadMissingHashes( missing );
    AbsoluteTime const now = m_clock.Now();
    for ( ObservationReport const& report : reports ) {
        if ( report.stringsReported ) {
            continue;
        }
        std::uint32_t const what = report.sensor.GetHash();
        ReportAndForwardString( what, report.sensor.String(), what, what, ttl, false, false, output,
                                now );
        for ( ObservedValue const& value : report.strings ) {
            ReportAndForwardString( value.GetHash(), value.value.String(), value.GetHash(), what,
                                    ttl, false, false, output, now );
        }
    }
}

void StringReporter::ProcessStringReportTo( StringHashMessage const& message, Output& output ) {
    if ( !TextMatchesHash( message.stringHash, message.text ) ) {
        KORVEL_LOG( 10, "Dropping string whose text does not match its hash: " << message );
        return;
    }
    if ( !AlreadyReported( message.whatHash, message.stringHash ) ) {
        LoadMissingHashes( { Key{ message.whatHash, message.stringHash } } );
    }
    ReportAndForwardString( message.stringHash, message.text, message.parentHash, message.whatHash,
                            message.ttl, message.tryReport, message.pluralSet, output,
                            m_clock.Now() );
}

void StringReporter::ReportAndForwardString( std::uint32_t stringHash,
                                             std::string_view text,
                                             std::uint32_t parentHash,
                                             std::uint32_t whatHash,
                                             std::uint32_t ttl,
                                             bool tryReport,
                                             bool pluralSet,
                                             Output& output,
                                             AbsoluteTime now ) {
    try {
        auto const message = [&]( std::uint32_t t ) {
            return StringHashMessage( stringHash, std::string( text ), parentHash, whatHash, t,
                                      tryReport, pluralSet );
        };
        if ( tryReport ) {
            output.SendReport( message( ttl ) );
        } else if ( !AlreadyReported( whatHash, stringHash ) ) {
            if ( ttl == 0 ) {
                output.SendReport( message( 0 ) );
            } else if ( output.SendControlToPeerOnly( message( ttl - 1 ) ) ) {
                // No peer took it: report it with the hop count it came with.
                output.SendReport( message( ttl ) );
            }
        }
        UpdateLastActivity( whatHash, stringHash, now );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to report and forward string: " << WhatOfCaughtException() );
    }
}

bool StringReporter::ProcessStringRetryTo( ObservationHistoryCollection const& observations,
                                           Output& output,
                                           StringRetryMessage& message ) {
    AbsoluteTime const now = m_clock.Now();
    MonotonicTime const monotonicNow = m_clock.NowMonotonic();
    std::vector<StringRetryMessage::Entry> kept;
    for ( StringRetryMessage::Entry const& entry : message.first ) {
        Key const key{ entry.first.whatHash, entry.first.valueHash };
        if ( !RetryString( observations, output, key, now, monotonicNow ) ) {
            kept.push_back( entry );
        }
    }
    if ( kept.empty() ) {
        return false;
    }
    message.first = std::move( kept );
    message.second.clear();
    return true;
}

bool StringReporter::RetryString( ObservationHistoryCollection const& observations,
                                  Output& output,
                                  Key const& key,
                                  AbsoluteTime now,
                                  MonotonicTime monotonicNow ) {
    auto const retried = m_retries.find( key );
    if ( retried != m_retries.end() &&
         !( retried->second + TimeDifference( stringReportRetryIntervalMinutes.load() * 60.0 ) <
            monotonicNow ) ) {
        return false;
    }
    ObservedValue const* const value =
        FindObservedValue( observations, EventID{ key.whatHash, key.stringHash } );
    if ( value == nullptr ) {
        return false;
    }
    ReportAndForwardString( key.stringHash, value->value.String(), 0, key.whatHash,
                            stringReportRetryTTL.load(), true, false, output, now );
    m_retries[key] = monotonicNow;
    return true;
}

void StringReporter::Save() {
    try {
        m_database.Update( m_pending );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to save string reporter cache: " << WhatOfCaughtException() );
    }
    m_pending.clear();
}

void StringReporter::Clean() {
    AbsoluteTime const now = m_clock.Now();
    try {
        m_database.Clean( now, TimeDifference( stringReportHashMaxAgeMinutes.load() * 60.0 ) );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to clean string reporter database: " << WhatOfCaughtException() );
    }
    CleanAlreadyReported( now );
    CleanRetries( m_clock.NowMonotonic() );
}

void StringReporter::CleanAlreadyReported( AbsoluteTime now ) {
    AbsoluteTime const cutoff = now - TimeDifference( stringReportHashMaxAgeMinutes.load() * 60.0 );
    std::erase_if( m_reported, [&]( auto const& entry ) {
        return entry.second < cutoff || entry.second > now;
    } );
}

void StringReporter::CleanRetries( MonotonicTime monotonicNow ) {
    TimeDifference const interval( stringReportRetryIntervalMinutes.load() * 60.0 );
    std::erase_if( m_retries,
                   [&]( auto const& entry ) { return entry.second + interval < monotonicNow; } );
}

void StringReporter::EpochReset() {
    m_reported.clear();
    m_pending.clear();
    m_retries.clear();
    try {
        m_database.EpochReset();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to reset string reporter database: " << WhatOfCaughtException() );
    }
}
