// QuestionResultsArchiver.h - the job that reissues saved questions users asked to archive and
// writes their complete results, and the texts of their answers, into the archive database.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Config/ClientSettings.h"
#include "Foundation/Triple.h"
#include "Messages/StringHashMessage.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Pseudorandomizer.h"
#include "Server/Database/SQLConnector.h"

class Clock;
class ControlMessagePusher;
class ResultCache;
class SAConnection;
class ServerDiagnosticData;
class SQLQueryMessage;
class SQLStringHashes;
class StopInterface;
class ThreadModel;

// One row of the archive query: an archive of a saved question, or an action with a history
// saved question (its id with bit 31 set, so that the two kinds never share a key).
struct ArchiveQuestion {
    std::uint32_t id = 0;
    std::uint32_t saved_question_id = 0;
    std::uint32_t user_id = 0;
    std::uint32_t group_id = 0;
    std::uint32_t mr_group_id = 0;
    bool expired_flag = false;
    std::uint32_t archive_interval = 0;
    std::uint32_t reissue_interval = 0;
    std::uint32_t expire_seconds = 0;
    bool include_errors_flag = false;
    bool include_no_results_flag = false;
    AbsoluteTime last_archive_time;
    AbsoluteTime last_reissue_time;
};

// Runs as one periodic job ("archiveThread", on the baton holder only): each run reloads its
// settings at most once a minute, reads the archive questions, reissues or adopts their saved
// questions on each one's grid, archives every issued question once its result is complete, and
// writes the collected answer texts in batches. Only the job's thread touches the members, so
// they are not locked; each database step holds its connector's lock and is retried once after
// a reconnect. Everything fed from outside is bounded: the bookkeeping of a question goes with
// its archive question or once a newer question has replaced it after its lifetime, and the
// string batch has a cap whose refusals are counted.
class QuestionResultsArchiver {
public:
    using QuestionTriple = Triple<std::uint32_t, std::uint32_t, std::uint32_t>;

    static constexpr std::uint32_t ActionKeyBit = 0x80000000u;
    // Texts waiting to be written; a failing archive database must not grow the batch forever.
    static constexpr std::size_t MaxStringBatch = 200000;

    // Connects to both databases before it returns, trying every ten seconds until it does or
    // the stop interface is stopped.
    QuestionResultsArchiver( Clock& clock,
                             ThreadModel& threadModel,
                             StopInterface& stop,
                             SQLConnectConfig const& config,
                             SQLConnectionStrings const& primary,
                             SQLConnectionStrings const& archive,
                             ControlMessagePusher& pusher,
                             SQLQueryMessage& queryMessage,
                             SQLStringHashes& stringHashes,
                             std::uint32_t seed );

    ~QuestionResultsArchiver();

    QuestionResultsArchiver( QuestionResultsArchiver const& ) = delete;
    QuestionResultsArchiver& operator=( QuestionResultsArchiver const& ) = delete;

    // One run of the job. Returns early, without writing the string batch, when stopped.
    void ArchiveNow( StopInterface& stop );

    void GetArchiveQuestions( SAConnection& connection );

    // The new question's id, or 0 when nothing was issued.
    std::uint32_t ReissueSavedQuestion( ArchiveQuestion const& q, SAConnection& connection, AbsoluteTime now );

    bool IsTimeToArchive( ArchiveQuestion const& q, AbsoluteTime t ) const;
    bool IsTimeToReissue( ArchiveQuestion const& q, AbsoluteTime t ) const;
    bool IsTimeToWriteBatch( AbsoluteTime t ) const;

    void ArchiveResults( ArchiveQuestion& q, SAConnection& connection, AbsoluteTime now );
    void AddStringToBatch( EventID event, unsigned computerID );
    void WriteStringBatch( SAConnection& connection );

    // "Archive Questions", "Archive Issued Questions", "Archive String Batch",
    // "Archive Strings Dropped", "Archive Rows Refused".
    void GetDiagnostics( ServerDiagnosticData& data );

    // Whether the text is one of the agents' error messages, by its prefix.
    static bool IsErrorText( std::string const& text );

    // Test hooks.
    std::map<std::uint32_t, ArchiveQuestion> const& GetArchiveQuestionsForTesting() const {
        return m_archiveQuestions;
    }

    std::map<std::uint32_t, std::set<std::uint32_t>> const& GetArchiveQuestionQIDsForTesting() const {
        return m_archiveQuestionQIDs;
    }

    std::map<std::uint32_t, std::set<std::uint32_t>> const& GetQIDArchiveQuestionsForTesting() const {
        return m_qidArchiveQuestions;
    }

    std::map<QuestionTriple, std::uint32_t> const& GetMostRecentQIDsForTesting() const {
        return m_mostRecentQIDs;
    }

    // The questions known by their issue time.
    std::set<std::uint32_t> GetKnownQIDsForTesting() const;

    std::map<EventID, std::string> const& GetStringBatchForTesting() const { return m_stringBatch; }

    std::uint64_t GetStringsDroppedForTesting() const { return m_stringsDropped.load(); }

    void SetMaxStringBatchForTesting( std::size_t limit ) { m_maxStringBatch = limit; }

    // As if the question had been issued for the archive question at that time.
    void AttachQuestionForTesting( ArchiveQuestion const& q,
                                   std::uint32_t qid,
                                   AbsoluteTime issued,
                                   std::uint32_t estimatedTotal );

private:
    // Runs the step under the connector's lock, once more after a reconnect on a database error.
    template <typename Step>
    void Guarded( SQLConnector& connector, Step const& step );

    void LoadSettings( AbsoluteTime now );
    void Adopt( ArchiveQuestion& q );
    void Register( ArchiveQuestion const& q, std::uint32_t qid );
    void Forget( std::uint32_t qid );
    // Detaches the archive question from the question, and forgets the question when nobody
    // waits for it and it is not the most recent of its triple.
    void Detach( std::uint32_t archiveQuestionID, std::uint32_t qid );
    bool IsMostRecent( std::uint32_t qid ) const;
    bool IsWaitedFor( std::uint32_t qid ) const;
    // The bookkeeping of archive questions the query no longer returns.
    void DropVanished( std::map<std::uint32_t, ArchiveQuestion> const& fresh );
    // Whether the question's lifetime, counted from its issue, has ended.
    bool HasRunOut( ArchiveQuestion const& q, std::uint32_t qid, AbsoluteTime now ) const;

    bool IsActionStatusQuestion( ArchiveQuestion const& q, ResultCache const& cache ) const;
    // False when the archive database refused the question's rows for their content; the
    // question then stays attached.
    bool WriteQuestion( ArchiveQuestion const& q,
                        std::uint32_t qid,
                        ResultCache const& cache,
                        SAConnection& connection,
                        AbsoluteTime now );
    void WriteQuestionRows( ArchiveQuestion const& q,
                            std::uint32_t qid,
                            ResultCache const& cache,
                            SAConnection& connection,
                            AbsoluteTime now,
                            std::map<EventID, unsigned>& texts );
    void AfterArchived( ArchiveQuestion& q, std::uint32_t qid, AbsoluteTime now );
    // Detaches a question that has run out while a newer one waits beside it.
    void DropIfReplaced( ArchiveQuestion const& q, std::uint32_t qid, std::uint32_t newest, AbsoluteTime now );

    static QuestionTriple TripleOf( ArchiveQuestion const& q ) {
        return QuestionTriple{ q.saved_question_id, q.mr_group_id, q.group_id };
    }

    Clock& m_clock;
    SQLConnector m_connector;
    SQLConnector m_archiveConnector;
    ControlMessagePusher* m_messagePusher;
    SQLQueryMessage* m_queryMessage;
    SQLStringHashes* m_stringHashes;
    AbsoluteTime m_lastSettingsLoad;
    ClientSettings m_settings;
    Pseudorandomizer m_random;
    std::uint32_t m_stringBatchSize = 1000;
    AbsoluteTime m_lastStringBatchWrite;
    double m_stringBatchInterval = 100.0;
    std::uint32_t m_randomStartInterval = 3600;
    AbsoluteTime m_estimatedTotalTime;
    std::uint32_t m_estimatedTotal = 0;
    std::map<std::uint32_t, ArchiveQuestion> m_archiveQuestions;
    std::map<std::uint32_t, std::set<std::uint32_t>> m_archiveQuestionQIDs;
    std::map<std::uint32_t, std::uint32_t> m_issueEstimatedTotals;
    std::map<std::uint32_t, AbsoluteTime> m_issueTimes;
    std::map<std::uint32_t, std::uint32_t> m_issueMRGroupIDs;
    std::map<QuestionTriple, std::uint32_t> m_mostRecentQIDs;
    std::map<std::uint32_t, std::set<std::uint32_t>> m_qidArchiveQuestions;
    std::map<EventID, std::string> m_stringBatch;
    std::size_t m_maxStringBatch = MaxStringBatch;

    // Read by the diagnostics from other threads.
    std::atomic<std::uint64_t> m_stringsDropped{ 0 };
    std::atomic<std::uint64_t> m_rowsRefused{ 0 };
    std::atomic<std::uint64_t> m_archiveQuestionCount{ 0 };
    std::atomic<std::uint64_t> m_issuedQuestionCount{ 0 };
    std::atomic<std::uint64_t> m_stringBatchCount{ 0 };
};

// The ids of the users marked deleted, under the connector's lock, retried once after a
// reconnect.
std::set<std::uint32_t> GetDeletedUserIDs( SQLConnector& connector );

// Whether the question's most-recent tested count is above the percentage of the estimate.
bool IsResultComplete( SQLQueryMessage& queryMessage,
                       std::uint32_t qid,
                       unsigned percent,
                       std::uint32_t estimatedTotal );
