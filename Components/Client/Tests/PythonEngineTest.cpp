// PythonEngineTest.cpp - the embedded engine over the system's Python runtime: start-up texts,
// program assembly, sys.exit outcomes, result types and sensors that leave threads behind.

#include "Client/Sensors/PythonEngine.h"

#include <thread>

#include <gtest/gtest.h>

#include "Client/Sensors/ScriptChildLoop.h"
#include "Runtime/Clock.h"
#include "TestSupport/CapturedLog.h"

namespace {

class PythonEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializePython(); }

    std::vector<std::string> Evaluate( std::string const& script, bool require = true ) {
        std::vector<std::string> results{ "untouched" };
        EvaluatePythonQuery( nullptr, script, results, false, 1000, 0, clock, 0, require );
        return results;
    }

    std::string FailureOf( std::string const& script, bool require = true ) {
        try {
            Evaluate( script, require );
        } catch ( PythonEvaluationException const& e ) {
            return e.what();
        }
        return "(no failure)";
    }

    CStandardClock clock;
};

using Lines = std::vector<std::string>;

TEST_F( PythonEngineTest, ResultsAndTheirTypes ) {
    EXPECT_EQ( Lines( { "a", "b" } ), Evaluate( "korvel.result = 'a\\nb'" ) );
    EXPECT_EQ( Lines( { "caf\xc3\xa9" } ), Evaluate( "korvel.result = 'caf\\u00e9'" ) );
    EXPECT_EQ( Lines( { "raw" } ), Evaluate( "korvel.result = b'raw\\0rest'" ) );
    EXPECT_EQ( Lines(), Evaluate( "korvel.result = ''" ) );
    EXPECT_EQ( Lines( { "untouched" } ), Evaluate( "x = 1", false ) );
    EXPECT_EQ( "Unexpected korvel.result type. Expected str or unicode.", FailureOf( "x = 1" ) );
    EXPECT_EQ( "Unexpected korvel.result type. Expected str or unicode.",
               FailureOf( "korvel.result = 5" ) );
    // Extension modules resolve the runtime's symbols from the library loaded globally.
    EXPECT_EQ( Lines( { "ok" } ), Evaluate( "import _bz2, _json\nkorvel.result = 'ok'" ) );
    // Nothing survives from one evaluation to the next.
    Evaluate( "import os\nleft = 1\nkorvel.result = 'x'" );
    EXPECT_EQ( "name 'left' is not defined", FailureOf( "korvel.result = str(left)" ) );
}

TEST_F( PythonEngineTest, SystemExitOutcomes ) {
    EXPECT_EQ( Lines( { "kept" } ), Evaluate( "import sys\nkorvel.result = 'kept'\nsys.exit(0)" ) );
    EXPECT_EQ( Lines( { "kept" } ),
               Evaluate( "import sys\nkorvel.result = 'kept'\nsys.exit('0 fine')" ) );
    EXPECT_EQ( "1", FailureOf( "import sys\nsys.exit(1)" ) );
    EXPECT_EQ( "None", FailureOf( "import sys\nsys.exit()" ) );
    EXPECT_EQ( "boom", FailureOf( "raise ValueError('boom')" ) );
}

TEST_F( PythonEngineTest, FutureImportsGoAheadOfThePrelude ) {
    std::string const program =
        AssemblePythonProgram( "\n  \nfrom __future__ import annotations\nx = 1" );
    EXPECT_EQ( 0u, program.find( "from __future__ import annotations\n\nimport _korvel\n" ) );
    EXPECT_EQ( Lines( { "ok" } ),
               Evaluate( "\n\nfrom __future__ import annotations\nkorvel.result = 'ok'" ) );
    // A comment ends the scan: the import lands after the prelude and the runtime refuses it.
    EXPECT_NE( std::string::npos,
               FailureOf( "# note\nfrom __future__ import annotations\nkorvel.result = 'x'" )
                   .find( "from __future__ imports must occur at the beginning of the file" ) );
}

TEST_F( PythonEngineTest, LeftoverThreadsFailTheEvaluationAndTheProcessLivesOn ) {
    SetPythonLeftoverThreadWait( TimeDifference( 0.2 ) );
    CapturedLog log;
    std::string const daemon =
        "import threading, time\n"
        "threading.Thread(target=time.sleep, args=(30,), daemon=True).start()\n"
        "korvel.result = 'x'";
    EXPECT_EQ( "Sensor left Python threads running", FailureOf( daemon ) );
    EXPECT_TRUE( log.Contains( "Other python threads still exist. Waiting up to 0.2" ) );

    // In the script child the same sensor ends the process instead.
    SetPythonLeftoverThreadsEndProcess( true );
    EXPECT_THROW( Evaluate( daemon ), ScriptChildMustEnd );
    SetPythonLeftoverThreadsEndProcess( false );

    // A thread that finishes within the wait is fine.
    EXPECT_EQ( Lines( { "done" } ),
               Evaluate( "import threading, time\n"
                         "threading.Thread(target=time.sleep, args=(0.01,)).start()\n"
                         "korvel.result = 'done'" ) );
    EXPECT_EQ( Lines( { "after" } ), Evaluate( "korvel.result = 'after'" ) );
    SetPythonLeftoverThreadWait( TimeDifference( 60 ) );
}

TEST_F( PythonEngineTest, EvaluationsFromManyThreadsEachSeeTheirOwnInterpreter ) {
    std::vector<std::string> seen( 4 );
    std::vector<std::thread> threads;
    for ( std::size_t t = 0; t < seen.size(); ++t ) {
        threads.emplace_back( [this, t, &seen] {
            for ( int i = 0; i < 5; ++i ) {
                std::vector<std::string> results;
                std::string const mine = std::to_string( t * 10 + i );
                EvaluatePythonQuery( nullptr,
                                     "import threading\nv = " + mine +
                                         "\nthreading.Thread(target=lambda: None).start()\n"
                                         "korvel.result = str(v)",
                                     results, false, 10000, 0, clock, 0, true );
                seen[t] += results.at( 0 ) + " ";
            }
        } );
    }
    for ( std::thread& thread : threads ) {
        thread.join();
    }
    for ( std::size_t t = 0; t < seen.size(); ++t ) {
        std::string expected;
        for ( int i = 0; i < 5; ++i ) {
            expected += std::to_string( t * 10 + i ) + " ";
        }
        EXPECT_EQ( expected, seen[t] );
    }
}

TEST( PythonStartTest, MissingLibraryAndSiteModuleTexts ) {
    // The site check comes after the library check and does not make Python unavailable.
    try {
        InitializePython( SYSTEM_PYTHON_LIBRARY, "/nonexistent/site.py" );
        FAIL();
    } catch ( PythonInitializationException const& e ) {
        EXPECT_STREQ(
            "No Python site module found alongside the client executable at /nonexistent/site.py",
            e.what() );
    }
    EXPECT_TRUE( IsPythonAvailable() );
}

}  // namespace
