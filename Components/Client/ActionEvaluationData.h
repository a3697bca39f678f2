// ActionEvaluationData.h - one action as the agent holds it, with its options and text form.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "Messages/ActionMessage.h"
#include "Messages/QueryMessage.h"

// The options the server packs into an action's question: the extensions' two fields.
struct ActionExtensions {
    bool processGroupFlag = false;
    std::string packageName;

    friend bool operator==( ActionExtensions const&, ActionExtensions const& ) = default;
};

// An action as kept by the agent: its identity (id, files, command, time-out, question, retry
// state) and the options derived from the question each time a record is built from its parts.
// A value; a construction that fails leaves nothing behind.
class ActionEvaluationData {
public:
    // Marks a waiting action: the low 31 bits then count seconds from its planned start to
    // its expiration.
    static constexpr std::uint32_t DistributedStartFlag = 0x80000000u;

    ActionEvaluationData();
    // Parses the options from the question: fails with the "values.size() >= 7" assertion,
    // boost::bad_lexical_cast, std::out_of_range or a numeric-conversion exception.
    ActionEvaluationData( unsigned int id,
                          std::vector<ActionMessageSigned::FileManifest> const& files,
                          std::string const& commandLine,
                          unsigned int commandTimeout,
                          QueryMessage const& question,
                          unsigned int retrySeconds );
    ActionEvaluationData( ActionEvaluationData const& ) = default;
    ActionEvaluationData( ActionEvaluationData&& ) = default;
    ActionEvaluationData& operator=( ActionEvaluationData const& ) = default;
    ActionEvaluationData& operator=( ActionEvaluationData&& ) = default;
    virtual ~ActionEvaluationData() = default;

    // In memory only: the text form does not keep it.
    void SetProcessGroupFlag( bool flag ) { extensions.processGroupFlag = flag; }

    AbsoluteTime Expiration() const { return question.Expiration(); }

    std::uint32_t id = 0;
    std::vector<ActionMessageSigned::FileManifest> files;
    std::string commandLine;
    std::uint32_t commandTimeout = 0;
    QueryMessage question;
    std::uint32_t retrySeconds = 0;

    bool hasVerifyGroup = false;
    std::uint32_t verifyInitialRetrySeconds = 0;
    std::uint32_t verifyMinRetrySeconds = 0;
    std::uint32_t verifyMaxRetrySeconds = 0;
    std::uint32_t initialRetrySeconds = 0;
    std::uint32_t minRetrySeconds = 0;
    std::uint32_t maxRetrySeconds = 0;
    std::uint32_t distributeSeconds = 0;
    double verifyExpireSeconds = 0;
    QueryMessage::FilterGroup verifyGroup;
    ActionExtensions extensions;

private:
    void ParseOptions();
};

ActionEvaluationData MakeActionEvaluationData(
    std::pair<ActionMessageClear, ActionMessageSigned> const& message );

// The text form of the action manager's file: id, time-out, retry seconds, command length and
// bytes, manifest count and manifests, then the question.
std::ostream& operator<<( std::ostream& stream, ActionEvaluationData const& action );
// Reads that form; the target changes only when every part was read (the stream's state tells
// the caller). A command or manifest count larger than what follows stops at the end of input.
std::istream& operator>>( std::istream& stream, ActionEvaluationData& action );
