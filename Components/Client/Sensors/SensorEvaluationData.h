// SensorEvaluationData.h - one sensor definition: its hashes, signature and parameterised copies.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Runtime/TimeDifference.h"

class AddSensorMessageClear;
class AddSensorMessageSigned;
class PublicKey;

// A stated content hash differs from the one computed over the definition.
class SensorEvaluationDataHashMismatch : public BasicException {};

// One parameter of a temporary sensor: every occurrence of key in the query becomes value.
struct SensorParameterValue {
    std::string key;
    std::string value;

    friend bool operator==( SensorParameterValue const&, SensorParameterValue const& ) = default;
};

// A sensor definition as the server signs it and the agent stores and runs it. A value: copies
// take every field, the signature caches included. A temporary sensor ("tempsensor_" names with a
// weight of at least 1) carries its source's id in weight, so the id survives storage where no
// column holds it. The caches make one record usable by one thread at a time.
class SensorEvaluationData {
public:
    // An empty record, only a target for a later assignment.
    SensorEvaluationData();

    // A what_hash of 0 becomes the name hash of name; a temporary record takes source_what_hash
    // from weight (truncated, at most 4294967295).
    SensorEvaluationData( std::string const& name,
                          std::string const& query,
                          bool event_flag,
                          bool ignore_case_flag,
                          bool report_plural_sets_flag,
                          bool keep_duplicates_flag,
                          TimeDifference period,
                          std::uint32_t type,
                          std::uint32_t result_type,
                          double weight,
                          std::uint32_t content_hash,
                          std::uint32_t what_hash );

    SensorEvaluationData( SensorEvaluationData const& ) = default;
    SensorEvaluationData& operator=( SensorEvaluationData const& ) = default;
    SensorEvaluationData( SensorEvaluationData&& ) = default;
    SensorEvaluationData& operator=( SensorEvaluationData&& ) = default;
    virtual ~SensorEvaluationData();

    // Event in bit 0, ignore case in bit 1, report plural sets in bit 2, keep duplicates in bit 3.
    std::uint32_t FlagsWord() const;

    void SetContentHash();

    // Built on first use and kept; see the definition for its form.
    std::string const& GetSignatureString();

    bool IsTempSensor() const;

    // Makes this record the temporary sensor newName made from it with the parameters.
    void SubstituteParameters( std::vector<SensorParameterValue> const& parameters,
                               std::string const& newName,
                               std::uint32_t sourceWhatHash );

    // The token against one key over the given text. Only an exception while obtaining the
    // verifier passes; every other failure is false.
    bool VerifySignature( std::string const& signatureString, PublicKey const& key ) const;
    // The same over GetSignatureString(); never throws.
    bool VerifySignature( PublicKey const& key );
    // The first key that verifies wins; the answer is cached in signature_checked and
    // signature_valid and returned unchanged by later calls of either list form.
    bool VerifySignature( std::vector<PublicKey const*> const& keys );
    // A temporary sensor: its source verifies and the parameters turn the source's query into
    // this one's. Its own token is not consulted.
    bool VerifySignature( PublicKey const& key, SensorEvaluationData const& source ) const;
    bool VerifySignature( std::vector<PublicKey const*> const& keys,
                          SensorEvaluationData const& source );

    std::string query;
    std::string name;
    TimeDifference period;
    bool event_flag = false;
    bool ignore_case_flag = false;
    bool report_plural_sets_flag = false;
    bool keep_duplicates_flag = false;
    double weight = 0;
    std::uint32_t type = 0;
    std::uint32_t result_type = 0;
    std::uint32_t what_hash = 0;
    std::uint32_t content_hash = 0;
    // Upper-case hexadecimal signature over the signature string.
    std::string token;
    std::uint32_t source_what_hash = 0;
    // The server's id of the source of a temporary sensor; 0 for any other. Not sent to agents.
    std::uint32_t source_id = 0;
    std::uint32_t source_content_hash = 0;
    std::string source_name;
    std::vector<SensorParameterValue> parameters;
    bool signature_checked = false;
    bool signature_valid = false;
    std::string signature_string;
};

// The hash both agent and server compute over flags, period, types, weight, id and query.
std::uint32_t CalculateContentHash( SensorEvaluationData const& sensor );

// Each parameter in order replaces every occurrence of its key, searching on after each inserted
// value. An empty key replaces nothing.
std::string SubstituteParameter( std::string const& text,
                                 std::vector<SensorParameterValue> const& parameters );

// The definition of an add-sensor message; SensorEvaluationDataHashMismatch when its content hash
// is not the one stated.
SensorEvaluationData MakeSensorEvaluationData(
    std::pair<AddSensorMessageClear, AddSensorMessageSigned> const& message );

// The record of the older sensor store: numbers and texts each followed by one line feed, texts
// after their byte length.
std::ostream& operator<<( std::ostream& out, SensorEvaluationData const& sensor );
// Reads that record into sensor; SensorEvaluationDataHashMismatch when the stated content hash is
// not the computed one. A stream that fails leaves sensor as it was.
std::istream& operator>>( std::istream& in, SensorEvaluationData& sensor );

// The sensor type of an API script-type name; InvalidSensorScriptType for an unknown one.
std::uint32_t SensorTypeFromSOAPString( std::string const& text );
