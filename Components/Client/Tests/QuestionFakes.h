// QuestionFakes.h - recording stand-ins of the sensor group, node output, string reporter and
// action evaluator that question processing talks to, and a signing key for questions.

#pragma once

#include <stdlib.h>

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/QuestionServices.h"
#include "Client/Questions/StringReporter.h"
#include "Cryptosystem/CachingSignatureVerifier.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Messages/QueryMessage.h"
#include "Messages/StringHashMessage.h"
#include "Protobuf/Crypto.pb.h"
#include "Protobuf/QueryMessage314.pb.h"

class RecordingSensors : public PollingSensorGroupInterface {
public:
    bool GetSyncCompletedFlag() const override { return synced; }

    std::string GetSensorNameFromHash( std::uint32_t hash ) const override {
        if ( IsBuiltInSensorHash( hash ) ) {
            return "built-in";
        }
        auto const found = names.find( hash );
        return found == names.end() ? std::string() : found->second;
    }

    void ScheduleOnDemand( std::uint32_t hash, std::uint32_t delay ) override {
        scheduled.push_back( { hash, delay } );
    }

    AbsoluteTime GetSensorEvaluationTime( std::uint32_t hash,
                                          AbsoluteTime defaultTime ) const override {
        auto const found = evaluated.find( hash );
        return found == evaluated.end() ? defaultTime : found->second;
    }

    void AddSensorWithParams( std::string const& text, AbsoluteTime expiration ) override {
        parameterTexts.push_back( text );
        parameterExpirations.push_back( expiration.Seconds() );
        if ( text.find( "<sensor>" ) != 0 ) {
            throw std::runtime_error( "not a definition" );
        }
    }

    void MergeSensorStatistics( QueryMessage314::SensorStatsRequest const& request,
                                QueryMessage314::SensorStatsResponse& response ) override {
        mergedRequests.push_back( request.message_id() );
        response.add_stats()->set_what_hash( 42 );
    }

    void GetDownloadStatuses( std::uint32_t, Node&, AbsoluteTime ) override {
        builtIns.push_back( BuiltInSensor::DownloadStatuses );
    }

    void GetManualGroupMembership( std::uint32_t, Node&, AbsoluteTime, ValueSystem& ) override {
        builtIns.push_back( BuiltInSensor::ManualGroupMembership );
    }

    void GetActionStatuses( std::uint32_t, Node&, AbsoluteTime ) override {
        builtIns.push_back( BuiltInSensor::ActionStatuses );
    }

    void GetIPAddress( std::uint32_t, Node&, AbsoluteTime ) override {
        builtIns.push_back( BuiltInSensor::IPAddress );
    }

    void GetComputerName( std::uint32_t, Node&, AbsoluteTime ) override {
        builtIns.push_back( BuiltInSensor::ComputerName );
    }

    void GetComputerID( std::uint32_t, Node&, AbsoluteTime ) override {
        builtIns.push_back( BuiltInSensor::ComputerID );
    }

    bool synced = true;
    std::map<std::uint32_t, std::string> names;
    std::map<std::uint32_t, AbsoluteTime> evaluated;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> scheduled;
    std::vector<std::string> parameterTexts;
    std::vector<double> parameterExpirations;
    std::vector<std::uint32_t> mergedRequests;
    std::vector<std::uint32_t> builtIns;
};

class RecordingOutput : public NodeOutputInterface {
public:
    struct Sent {
        QueryMessage question;
        bool toBackPeer;
    };

    void SendControlToPeerOnly( QueryMessage const& question,
                                bool& dropped,
                                bool toBackPeer ) override {
        if ( ringSize < 2 || ( dropForward && !toBackPeer ) ) {
            dropped = true;
            return;
        }
        sent.push_back( { question, toBackPeer } );
    }

    void SendReport( QueryMessage const& question ) override {
        if ( failReports ) {
            throw std::runtime_error( "no report connection" );
        }
        reports.push_back( question );
    }

    void SendHypothesisToPeerOnly( Message<Implication> const& message ) override {
        hypotheses.push_back( message );
    }

    void SendHypothesisToPeerOnly( Message<Prevalence> const& message ) override {
        prevalences.push_back( message );
    }

    void SendReport( Message<Prevalence> const& message ) override {
        if ( failReports ) {
            throw std::runtime_error( "no report connection" );
        }
        prevalenceReports.push_back( message );
    }

    void SendReport( Message<Implication> const& message ) override {
        if ( failReports ) {
            throw std::runtime_error( "no report connection" );
        }
        implicationReports.push_back( message );
    }

    void SendControlToPeerOnly( StringHashMessage const& message,
                                bool& dropped,
                                bool toBackPeer ) override {
        if ( ringSize < 2 || ( dropForward && !toBackPeer ) ) {
            dropped = true;
            return;
        }
        strings.push_back( message );
    }

    void SendReport( StringHashMessage const& message ) override {
        stringReports.push_back( message );
    }

    unsigned ringSize = 2;
    bool dropForward = false;
    bool failReports = false;
    std::vector<Sent> sent;
    std::vector<QueryMessage> reports;
    std::vector<Message<Implication>> hypotheses;
    std::vector<Message<Prevalence>> prevalences;
    std::vector<Message<Prevalence>> prevalenceReports;
    std::vector<Message<Implication>> implicationReports;
    std::vector<StringHashMessage> strings;
    std::vector<StringHashMessage> stringReports;
};

// A string reporter over a database in a fresh temporary folder, removed afterwards.
class TemporaryStringReporter {
public:
    explicit TemporaryStringReporter( Clock const& clock )
        : m_folder( MakeFolder() ),
          m_database( StringReporterDatabase::New( m_folder + "/reported_strings.db" ) ),
          reporter( clock, *m_database ) {}

    ~TemporaryStringReporter() { boost::filesystem::remove_all( m_folder ); }

private:
    static std::string MakeFolder() {
        char name[] = "/tmp/QuestionStrings.XXXXXX";
        char const* made = mkdtemp( name );
        if ( made == nullptr ) {
            throw std::runtime_error( "mkdtemp failed" );
        }
        return made;
    }

    std::string m_folder;
    std::unique_ptr<StringReporterDatabase> m_database;

public:
    StringReporter reporter;
};

// A P-521 key of the process cryptosystem and a verifier of its public key.
class QuestionSigningKey {
public:
    QuestionSigningKey() {
        static bool const started = InitializeCryptosystemNoFIPS();
        (void)started;
        Owned<KeyBuilder*, DisposeByDeleting> builder(
            KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
        builder->SetEllipticCurve( Crypto::SECP521R1 );
        m_private = builder->Generate();
        m_public.Reset( m_private->NewPublicKey() );
        m_signer.Reset( m_private->NewSigner( GetProtocol314Hash() ) );
        m_verifier =
            std::make_unique<CachingSignatureVerifier>( *m_public, 16, GetProtocol314Hash() );
    }

    AuthenticationCreator& Signer() { return *m_signer; }

    CachingSignatureVerifier& Verifier() { return *m_verifier; }

private:
    OwnedPrivateKey m_private;
    Owned<PublicKey*, DisposeByDeleting> m_public;
    Owned<AuthenticationCreator*, DisposeByDeleting> m_signer;
    std::unique_ptr<CachingSignatureVerifier> m_verifier;
};
