// HashCollisionQuestions.h - questions that ask agents which of two texts with one answer hash
// they have, inserted into the database, and their answers handed to the string caches.

#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Server/Strings/SQLStringHashes.h"

class Clock;
class DatabaseConnectionPool;
class PerSensorStringCache;
class SQLQueryMessage;

// Driven by the store's flush, on the flush job's thread only. A question's filter picks the
// computers by id and its selects compare the sensor's value with each colliding text, the texts
// of a hash in pairs; its answers arrive in the result cache like any other question's. The
// question's statements run in one transaction, so a failure leaves nothing behind; the store
// keeps the bookkeeping of the questions asked.
class HashCollisionQuestions : public HashCollisionResolver {
public:
    // Budget of the texts of one question, divided among them to bound each pattern.
    static constexpr std::size_t TextBudget = 21843;
    // Longest computer-id pattern.
    static constexpr std::size_t ComputerIDPatternLimit = 10921;
    // The name hash of the sensor "Computer ID".
    static constexpr unsigned ComputerIDWhatHash = 3556221173u;
    static constexpr unsigned MaxAnswerAgeSeconds = 86400000;
    static constexpr unsigned QuestionLifetimeSeconds = 600;

    HashCollisionQuestions( SQLStringHashes& store,
                            SQLQueryMessage& results,
                            DatabaseConnectionPool& pool,
                            Clock& clock );

    void DoResolveHashCollisions( unsigned what,
                                  PerSensorStringCache& cache,
                                  std::map<unsigned, std::set<unsigned>>& collisions ) override;

    // Inserts one question and records it with the store; nothing without texts or computers.
    // Database errors propagate; the question is then neither in the database nor recorded.
    void CreateCollisionQuestion( unsigned what,
                                  bool ignoreCase,
                                  std::vector<std::string>& texts,
                                  std::set<unsigned> computerIds );

    // Applies the answers of the sensor's questions still active and forgets the others.
    void CheckCollisionQuestionResults( unsigned what,
                                        PerSensorStringCache& cache,
                                        std::set<unsigned>& questionIds ) override;

    // Tells the cache, for every computer that answered, which text of each pair it has: a hash
    // above 2 in an even column (from 0) is the first text, in an odd column the second.
    static void ProcessQuestionResults( SQLQueryMessage& results,
                                        PerSensorStringCache& cache,
                                        unsigned questionId );

    // The select pattern of a text: the text itself (exact, result type 1), or when longer than
    // the prefix length its escaped beginning (cut at a character boundary) and ".*" (result
    // type 11).
    static std::pair<std::string, unsigned> SelectPattern( std::string const& text, std::size_t prefixLength );

    // "(7)|(12)": the ids in ascending order until the pattern is longer than the limit; the
    // second value counts the ids left out.
    static std::pair<std::string, std::size_t> ComputerIDPattern( std::set<unsigned> const& computerIds );

private:
    SQLStringHashes& m_store;
    SQLQueryMessage& m_results;
    DatabaseConnectionPool& m_pool;
    Clock& m_clock;
};
