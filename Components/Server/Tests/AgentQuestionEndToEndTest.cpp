// AgentQuestionEndToEndTest.cpp - the whole server running on its own jobs against PostgreSQL,
// with real agents: content inserted as rows reaches agents that registered and went quiet, and
// their answers reach the server's result cache.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Config/MockAppConfig.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ProductNames.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "SOAP/Server/SOAPServer.h"
#include "SQLAccess/SACommand.h"
#include "Server/Core/KorvelServer.h"
#include "Server/Core/ServerComponentFactory.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/Tests/RealAgentSupport.h"
#include "Server/Tests/ServerFolderSupport.h"
#include "TestSupport/Eventually.h"

namespace {

using RealAgents::AgentProcess;
using RealAgents::FreePort;

constexpr std::size_t kAgents = 3;

// Generous: an agent the reflector does not reach takes a question at its periodic registration,
// a minute apart, and a new sensor only at the one after.
constexpr std::chrono::seconds kAgentLimit( 300 );

double SecondsSince( std::chrono::steady_clock::time_point start ) {
    return std::chrono::duration<double>( std::chrono::steady_clock::now() - start ).count();
}

// Seconds from an insert until the first agent held the question, until the first answer was in
// the result cache and until all were.
struct AnswerTimes {
    double held = -1;
    double first = -1;
    double all = -1;
};

std::string QuestionReceived( unsigned questionId ) {
    return "Recv Init query message " + std::to_string( questionId );
}

// The agents whose registration that brought the question came at once after "Forcing
// Registration", their line for a server hash that differs from what they hold.
std::size_t ForcedRegistrationsBringing( std::vector<std::unique_ptr<AgentProcess>> const& agents,
                                         unsigned questionId ) {
    std::size_t forced = 0;
    for ( auto const& agent : agents ) {
        std::string const logs = agent->Logs();
        std::size_t const question = logs.find( QuestionReceived( questionId ) );
        if ( question == std::string::npos ) {
            continue;
        }
        std::size_t const forcing = logs.rfind( "Forcing Registration", question );
        std::size_t const registration = logs.rfind( "Time For Registration", question );
        if ( forcing != std::string::npos && registration != std::string::npos &&
             forcing < registration &&
             logs.find( "RecvEndNetConfig count ", forcing ) > question ) {
            ++forced;
        }
    }
    return forced;
}

// The server role run on a thread of its own, as the program runs it, over a fresh database and
// a server folder with keys made by openssl, listening on the loopback interface. Agents there
// are isolated (alone, no peers), so each one keeps a reflection connection to the server. The
// reflector keeps one connection per agent address, ports aside: on one machine the agents'
// connections replace each other in one slot, and the one that holds it hears of a change.
class AgentQuestionEndToEndTest : public testing::Test {
protected:
    AgentQuestionEndToEndTest() {
        ConfigureTestServer( m_config, Folder(), 40 );
        MakeTestServerKeys( m_folder );
        m_keyFile = m_folder.Path( GetServerKeyNameString() + ".pub" );
        // The reflector may tell an agent of a change a second after the last one.
        Run( "insert into global_settings ( name, numeric_value, server_setting_flag ) values "
             "( 'min_force_registration_interval', 1, 1 )" );
    }

    ~AgentQuestionEndToEndTest() override {
        m_agents.clear();
        if ( m_run.joinable() ) {
            m_stop.RequestStop();
            m_run.join();
        }
    }

    std::string Folder() const {
        std::string folder = m_folder.Path( "" );
        folder.pop_back();
        return folder;
    }

    // Statements on a connection of the test's own.
    void Run( std::string const& statements ) {
        SAConnection connection;
        connection.Connect( m_config.GetString( "SQLConnectionString" ).Get().substr( 9 ),
                            m_config.GetString( "SQLUID" ).Get(), "" );
        SACommand( &connection, "set search_path to korvel; " + statements ).Execute();
    }

    // Starts the server and waits until it accepts agents; false when it does not.
    bool StartServer() {
        m_run = std::thread( [this] {
            try {
                GetKorvelServer().Run( m_stop, m_threads, m_config, m_components );
            } catch ( ... ) {
                m_failure = WhatOfCaughtException();
            }
            m_ended = true;
        } );
        // The API server starts once the listening side is up.
        bool const started = Eventually(
            [this] {
                if ( m_ended ) {
                    return true;
                }
                try {
                    return GetKorvelServer().GetSOAPServer().IsRunning();
                } catch ( ... ) {
                    // Not made yet.
                    return false;
                }
            },
            std::chrono::milliseconds( 60000 ) );
        return started && !m_ended;
    }

    // Agents installed side by side, each run of their config command taking a while, to
    // register with the server on its loopback port.
    void PrepareAgents( unsigned short serverPort ) {
        m_agents.resize( kAgents );
        std::vector<std::thread> preparing;
        for ( std::size_t i = 0; i < kAgents; ++i ) {
            unsigned short const listenPort = FreePort();
            preparing.emplace_back( [this, i, serverPort, listenPort] {
                m_agents[i] = std::make_unique<AgentProcess>();
                m_agents[i]->ConfigureForServer( m_keyFile, "127.0.0.1", serverPort, listenPort );
            } );
        }
        for ( std::thread& thread : preparing ) {
            thread.join();
        }
    }

    // Inserts the statements and a question with the given id about the sensor Greeting, then
    // waits until every agent's answer, the sensor's output, is in the server's result cache.
    AnswerTimes InsertAndWaitForAnswers( std::string const& statements, unsigned questionId ) {
        std::string const id = std::to_string( questionId );
        auto const inserted = std::chrono::steady_clock::now();
        Run( statements + "insert into questions ( id, expiration, and_flag ) values ( " + id +
             ", getutcdate() + interval '1 hour', 1 ); "
             "insert into select_specs ( id, what_hash, max_age_seconds ) values ( " +
             id +
             "0, string_to_hash( 'Greeting' ), 600 ); "
             "insert into questions_select_specs values ( " +
             id + ", " + id + "0 )" );

        SQLQueryMessage& results = GetKorvelServer().GetQueryMsgHandler();
        std::uint32_t const hello = HashedString::Hash( "hello" );
        auto const answered = [&results, hello, questionId] {
            std::size_t count = 0;
            for ( auto const& entry :
                  results.GetCopyOfResultCache( questionId ).computerToResultMap ) {
                count +=
                    entry.second.singularResults == std::vector<std::uint32_t>{ hello } ? 1 : 0;
            }
            return count;
        };
        AnswerTimes times;
        std::string const received = QuestionReceived( questionId );
        bool const all = RealAgents::WaitFor(
            [&] {
                for ( auto const& agent : m_agents ) {
                    if ( times.held < 0 && agent->Logs().find( received ) != std::string::npos ) {
                        times.held = SecondsSince( inserted );
                    }
                }
                std::size_t const count = answered();
                if ( count >= 1 && times.first < 0 ) {
                    times.first = SecondsSince( inserted );
                }
                return count == kAgents;
            },
            kAgentLimit );
        EXPECT_TRUE( all ) << "question " << questionId << ": " << answered() << " answers\n"
                           << AgentLines();
        times.all = SecondsSince( inserted );
        return times;
    }

    // Each agent's lines about registration, the server hash, sensors and questions.
    std::string AgentLines() const {
        std::string text;
        for ( std::size_t i = 0; i < m_agents.size(); ++i ) {
            text += "agent " + std::to_string( i ) + ":\n";
            std::istringstream in( m_agents[i]->Logs() );
            for ( std::string line; std::getline( in, line ); ) {
                for ( char const* topic : { "egistration", "ServerHash", "RecvEndNetConfig",
                                            "AddSensor", "QID", "eflect" } ) {
                    if ( line.find( topic ) != std::string::npos ) {
                        text += line.substr( 0, 200 ) + "\n";
                        break;
                    }
                }
            }
        }
        return text;
    }

    CryptoTestFolder m_folder;
    MockAppConfig m_config;
    Posix::ThreadModel m_threads;
    StopEvent m_stop;
    ServerComponentFactory m_components;
    std::string m_keyFile;
    std::thread m_run;
    std::atomic<bool> m_ended{ false };
    // Written by the run's thread before it ends.
    std::string m_failure;
    std::vector<std::unique_ptr<AgentProcess>> m_agents;
};

// Three agents register and go quiet. Then a shell sensor and a question about it are inserted
// as rows: the server's loaders sign them, the server hash changes, and the reflector sends the
// new hash down the reflection connection it holds, which makes that agent register at once. The
// others learn of the question at their periodic registration; an agent answers once a
// registration after the one that brought the sensor has found its sensors in sync. Every answer
// reaches the result cache through the server's own cache job. A second question about the same
// sensor follows. Prints the times from each insert to the first answer and to all three.
TEST_F( AgentQuestionEndToEndTest, QuietAgentsLearnOfAQuestionInsertedAsRowsAndAllAnswerIt ) {
    unsigned short const serverPort = FreePort();
    m_config.SetNumeric( "ServerPort", serverPort );
    PrepareAgents( serverPort );
    ASSERT_FALSE( HasFailure() );
    ASSERT_TRUE( StartServer() ) << m_failure;
    for ( auto const& agent : m_agents ) {
        agent->Start();
    }
    ASSERT_TRUE( RealAgents::WaitFor(
        [this] { return RealAgents::AllLogsContain( m_agents, "RecvEndNetConfig count " ); },
        kAgentLimit ) )
        << AgentLines();

    // A new sensor and a question about it.
    AnswerTimes const withSensor = InsertAndWaitForAnswers(
        "insert into sensors ( name, query, type, seconds, qseconds ) "
        "values ( 'Greeting', 'echo hello', 7, 600, 600 ); ",
        7 );
    ASSERT_FALSE( HasFailure() );
    // A question about the sensor the agents now hold.
    AnswerTimes const question = InsertAndWaitForAnswers( "", 8 );
    ASSERT_FALSE( HasFailure() );
    for ( auto const& [name, times] : { std::pair{ "New sensor and question", withSensor },
                                        std::pair{ "Question", question } } ) {
        std::cout << name << ": insert to the question held by an agent " << times.held
                  << " s, to the first answer in the result cache " << times.first << " s, to all "
                  << kAgents << " answers " << times.all << " s" << std::endl;
    }
    RecordProperty( "SensorAndQuestionToAllAnswersMs", static_cast<int>( withSensor.all * 1000 ) );
    RecordProperty( "QuestionToFirstAnswerMs", static_cast<int>( question.first * 1000 ) );
    RecordProperty( "QuestionToAllAnswersMs", static_cast<int>( question.all * 1000 ) );

    // Each time an agent the reflector told of the new server hash registered at once and got the
    // question then, not at its periodic registration; with the sensor it got the sensor too.
    EXPECT_GE( ForcedRegistrationsBringing( m_agents, 7 ), 1u ) << AgentLines();
    EXPECT_GE( ForcedRegistrationsBringing( m_agents, 8 ), 1u ) << AgentLines();
}

}  // namespace
