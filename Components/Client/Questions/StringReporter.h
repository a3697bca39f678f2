// StringReporter.h - which texts behind hashed answers still have to reach the server, and how:
// forwarded along the chain for a number of hops or reported at once.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "Messages/StringHashMessage.h"
#include "Messages/StringReporterDatabase.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/MonotonicTime.h"

class Clock;
class ObservationHistoryCollection;
struct ObservationReport;

// Remembers the (what hash, string hash) pairs that have passed through this agent, in memory
// and in its SQLite database, so that each text travels once: a new text hops along the chain of
// peers until its hop count runs out and that agent reports it, and an agent that already knew
// the text stops it. Texts received from a peer are taken only when their hash is the hash of
// the text, so no peer can attach a false text to a hash. Database failures are logged and leave
// the memory usable. Main work schedule only; the tunables may be set from any thread.
class StringReporter {
public:
    using Key = StringReporterDatabase::Key;

    // The node output's two roads, for one message type.
    class Output {
    public:
        virtual ~Output() = default;
        virtual void SendReport( StringHashMessage const& message ) = 0;
        // True when no peer took the message.
        virtual bool SendControlToPeerOnly( StringHashMessage const& message ) = 0;
    };

    // Any node output with SendReport( m ) and SendControlToPeerOnly( m, noPeer, back ).
    template <typename NodeOutputT>
    class OutputOf : public Output {
    public:
        explicit OutputOf( NodeOutputT& output ) : m_output( output ) {}

        void SendReport( StringHashMessage const& message ) override {
            m_output.SendReport( message );
        }

        bool SendControlToPeerOnly( StringHashMessage const& message ) override {
            bool noPeer = false;
            m_output.SendControlToPeerOnly( message, noPeer, false );
            return noPeer;
        }

    private:
        NodeOutputT& m_output;
    };

    StringReporter( Clock const& clock, StringReporterDatabase& database );

    template <typename NodeOutputT>
    void ReportStrings( std::vector<ObservationReport> const& reports,
                        unsigned ttl,
                        NodeOutputT& output ) {
        OutputOf<NodeOutputT> out( output );
        ReportStringsTo( reports, ttl, out );
    }

    template <typename NodeOutputT>
    void ProcessStringReport( StringHashMessage const& message, NodeOutputT& output ) {
        OutputOf<NodeOutputT> out( output );
        ProcessStringReportTo( message, out );
    }

    // True when the message, reduced to the entries not answered here, must travel on.
    template <typename NodeOutputT>
    bool ProcessStringRetry( ObservationHistoryCollection const& observations,
                             NodeOutputT& output,
                             StringRetryMessage& message ) {
        OutputOf<NodeOutputT> out( output );
        return ProcessStringRetryTo( observations, out, message );
    }

    void ReportStringsTo( std::vector<ObservationReport> const& reports,
                          unsigned ttl,
                          Output& output );
    void ProcessStringReportTo( StringHashMessage const& message, Output& output );
    bool ProcessStringRetryTo( ObservationHistoryCollection const& observations,
                               Output& output,
                               StringRetryMessage& message );

    // Writes the pending times to the database and forgets them, also when the write fails.
    void Save();
    // Forgets pairs older than StringReportHashMaxAgeMinutes or later than now, in the database
    // and in memory, and retries older than the retry interval.
    void Clean();
    // Forgets everything: every text counts as new.
    void EpochReset();

    // True when the text's hash, case-sensitive or ASCII case-insensitive, is the given hash.
    static bool TextMatchesHash( std::uint32_t hash, std::string_view text );

    // Bounds the hops of the strings of observation reports (the smaller of it and the global
    // node count plus 10).
    std::atomic<std::uint32_t> limit{ 10 };
    std::atomic<std::uint32_t> stringReportTTL{ 1000 };     // StringReportTTL
    std::atomic<std::uint32_t> stringReportRetryTTL{ 10 };  // StringReportRetryTTL
    std::atomic<std::uint32_t> stringReportHashMaxAgeMinutes{
        10080 };  // StringReportHashMaxAgeMinutes
    std::atomic<std::uint32_t> stringReportRetryIntervalMinutes{
        15 };  // StringReportRetryIntervalMinutes

    std::map<Key, AbsoluteTime> const& ReportedForTesting() const { return m_reported; }

private:
    bool AlreadyReported( std::uint32_t whatHash, std::uint32_t stringHash ) const;
    void LoadMissingHashes( std::vector<Key> const& keys );
    void UpdateLastActivity( std::uint32_t whatHash, std::uint32_t stringHash, AbsoluteTime now );
    void ReportAndForwardString( std::uint32_t stringHash,
                                 std::string_view text,
                                 std::uint32_t parentHash,
                                 std::uint32_t whatHash,
                                 std::uint32_t ttl,
                                 bool tryReport,
                                 bool pluralSet,
                                 Output& output,
                                 AbsoluteTime now );
    bool RetryString( ObservationHistoryCollection const& observations,
                      Output& output,
                      Key const& key,
                      AbsoluteTime now,
                      MonotonicTime monotonicNow );
    void CleanAlreadyReported( AbsoluteTime now );
    void CleanRetries( MonotonicTime monotonicNow );

    Clock const& m_clock;
    StringReporterDatabase& m_database;
    std::map<Key, AbsoluteTime> m_reported;
    std::map<Key, AbsoluteTime> m_pending;
    std::map<Key, MonotonicTime> m_retries;
};
