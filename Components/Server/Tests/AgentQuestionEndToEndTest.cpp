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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Config/MockAppConfig.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ProductNames.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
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
// The question the test inserts, and the line of an agent that received it.
constexpr unsigned kQuestionId = 7;
constexpr char kQuestionReceived[] = "Recv Init query message 7";

// Generous: agents the reflector does not reach wait for their periodic registration, a minute.
constexpr std::chrono::milliseconds kAgentLimit( 150000 );

double SecondsSince( std::chrono::steady_clock::time_point start ) {
    return std::chrono::duration<double>( std::chrono::steady_clock::now() - start ).count();
}

// The server role run on a thread of its own, as the program runs it, over a fresh database and
// a server folder with keys made by openssl, listening on the loopback interface. Agents there
// are isolated (alone, no peers), so each one keeps a reflection connection to the server.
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
                std::vector<std::string> const calls = m_components.Record().Calls();
                return m_ended ||
                       std::find( calls.begin(), calls.end(), "SOAPServer::Start" ) != calls.end();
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
            preparing.emplace_back( [this, i, serverPort] {
                m_agents[i] = std::make_unique<AgentProcess>();
                m_agents[i]->ConfigureForServer( m_keyFile, "127.0.0.1", serverPort, FreePort() );
            } );
        }
        for ( std::thread& thread : preparing ) {
            thread.join();
        }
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
// new hash down the reflection connection it holds, which makes that agent register at once and
// answer. The others learn of the question at their periodic registration. Every answer reaches
// the result cache through the server's own cache job. Prints the time from the insert to the
// first answer and to all three.
TEST_F( AgentQuestionEndToEndTest, QuietAgentsLearnOfAQuestionInsertedAsRowsAndAllAnswerIt ) {
    unsigned short const serverPort = FreePort();
    m_config.SetNumeric( "ServerPort", serverPort );
    PrepareAgents( serverPort );
    ASSERT_FALSE( HasFailure() );
    ASSERT_TRUE( StartServer() ) << m_failure;
    for ( auto const& agent : m_agents ) {
        agent->Start();
    }
    ASSERT_TRUE( Eventually(
        [this] {
            for ( auto const& agent : m_agents ) {
                if ( agent->Logs().find( "RecvEndNetConfig count " ) == std::string::npos ) {
                    return false;
                }
            }
            return true;
        },
        kAgentLimit ) )
        << AgentLines();

    auto const inserted = std::chrono::steady_clock::now();
    Run( "insert into sensors ( name, query, type, seconds, qseconds ) values "
         "( 'Greeting', 'echo hello', 7, 600, 600 ); "
         "insert into questions ( id, expiration, and_flag ) values "
         "( 7, getutcdate() + interval '1 hour', 1 ); "
         "insert into select_specs ( id, what_hash, max_age_seconds ) values "
         "( 70, string_to_hash( 'Greeting' ), 600 ); "
         "insert into questions_select_specs values ( 7, 70 )" );

    // The computers whose row holds the sensor's output.
    SQLQueryMessage& results = GetKorvelServer().GetQueryMsgHandler();
    std::uint32_t const hello = HashedString::Hash( "hello" );
    auto const answered = [&results, hello] {
        std::size_t count = 0;
        for ( auto const& entry :
              results.GetCopyOfResultCache( kQuestionId ).computerToResultMap ) {
            count += entry.second.singularResults == std::vector<std::uint32_t>{ hello } ? 1 : 0;
        }
        return count;
    };
    // The seconds from the insert until the first agent holds the question, until the first
    // answer and until every answer is in the cache.
    std::optional<double> delivered;
    std::optional<double> first;
    ASSERT_TRUE( Eventually(
        [&] {
            if ( !delivered ) {
                for ( auto const& agent : m_agents ) {
                    if ( agent->Logs().find( kQuestionReceived ) != std::string::npos ) {
                        delivered = SecondsSince( inserted );
                    }
                }
            }
            std::size_t const count = answered();
            if ( count >= 1 && !first ) {
                first = SecondsSince( inserted );
            }
            return count == kAgents;
        },
        kAgentLimit ) )
        << answered() << " answers\n"
        << AgentLines();
    double const all = SecondsSince( inserted );
    std::cout << "Insert to the question held by an agent: " << delivered.value_or( -1 )
              << " s; to the first answer in the result cache: " << first.value_or( -1 )
              << " s; to all " << kAgents << ": " << all << " s" << std::endl;
    RecordProperty( "InsertToFirstAnswerMs", static_cast<int>( first.value_or( -1 ) * 1000 ) );
    RecordProperty( "InsertToAllAnswersMs", static_cast<int>( all * 1000 ) );

    // One agent heard the new server hash from the reflector and registered at once, receiving
    // the question and the sensor in that registration rather than at its periodic one.
    std::size_t forced = 0;
    for ( auto const& agent : m_agents ) {
        std::string const logs = agent->Logs();
        std::size_t const forcing = logs.find( "Forcing Registration" );
        std::size_t const question = logs.find( kQuestionReceived );
        if ( forcing != std::string::npos && question != std::string::npos && forcing < question &&
             logs.find( "Time For Registration", forcing ) < question &&
             logs.find( "Recv Init AddSensor message Greeting", forcing ) != std::string::npos ) {
            ++forced;
        }
    }
    EXPECT_GE( forced, 1u ) << AgentLines();
}

}  // namespace
