// ActivityCounters.h - the process-wide activity counters and identity words of the agent.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// 31 counters followed by 10 identity words, all zero when made; these 41 words travel in
// messages. Words from kWordCount on are kept in the process only. Components advance words
// from many threads without a lock, so each word is atomic (relaxed use is enough).
class ActivityCounters {
public:
    static constexpr unsigned kCounterCount = 31;
    static constexpr unsigned kWordCount = 41;
    static constexpr unsigned kLocalWordCount = 1;

    enum Word : unsigned {
        HypothesesReceived = 0,
        HypothesisSendAttempts,
        HypothesisSendSuccesses,
        HypothesisSendRetries,
        HypothesisSendFailures,
        ControlsReceived,
        ControlSendAttempts,
        ControlSendSuccesses,
        ControlSendRetries,
        ControlSendFailures,
        ReportSendAttempts,
        ReportSendSuccesses,
        ReportSendRetries,
        ReportSendFailures,
        AllReceived,
        AllSendAttempts,
        AllSendSuccesses,
        AllSendRetries,
        AllSendFailures,
        ReflectorConnectionSuccesses,
        ReflectorConnectionFailures,
        PeerConnectionSuccesses,
        PeerConnectionFailures,
        DazComplianceErrors,
        DazSensorReports,
        DirectConnectFailureCount,
        DirectConnectFailureTime,
        ReflectionConnectFailureCount,
        ReflectionConnectFailureTime,
        UsingReflectionFlag,
        FailingAddressCount,
        serverKeyChecksum = 34,
        registrationCount = 35,
        computerID = 36,
        versionParts = 37,
        // Outgoing connections made without TLS because TLS attempts to the address kept failing.
        TLSFallbacks = kWordCount,
    };

    ActivityCounters() = default;
    ActivityCounters( ActivityCounters const& other );
    ActivityCounters& operator=( ActivityCounters const& other );

    std::atomic<std::uint32_t>& operator[]( unsigned word ) { return m_words.at( word ); }

    std::uint32_t Get( unsigned word ) const {
        return m_words.at( word ).load( std::memory_order_relaxed );
    }

    void Set( unsigned word, std::uint32_t value ) {
        m_words.at( word ).store( value, std::memory_order_relaxed );
    }

    void Increment( unsigned word ) {
        m_words.at( word ).fetch_add( 1, std::memory_order_relaxed );
    }

    // The diagnostic name of counter word 0..30.
    static char const* CounterName( unsigned word );

private:
    std::array<std::atomic<std::uint32_t>, kWordCount + kLocalWordCount> m_words{};
};

// The one process-wide set, created zeroed on first use.
ActivityCounters& TheActivityCounters();
