// CurlRequestTest.cpp - GET and POST over libcurl against a python3 server on 127.0.0.1.

#include "HTTP/CurlRequest.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport/CapturedLog.h"

extern char** environ;

namespace {

// Answers GET /zero with bytes holding a zero, echoes POST bodies, and lets GET /slow stall.
char const* const kServer = R"(
import http.server, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, body):
        self.send_response(200)
        self.send_header("X-Stub", "yes")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/slow":
            time.sleep(5)
        self.reply(b"a\x00b")
    def do_POST(self):
        self.reply(b"got:" + self.rfile.read(int(self.headers["Content-Length"])))
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
)";

class CurlRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        int ends[2];
        ASSERT_EQ( pipe( ends ), 0 );
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init( &actions );
        posix_spawn_file_actions_adddup2( &actions, ends[1], STDOUT_FILENO );
        posix_spawn_file_actions_addclose( &actions, ends[0] );
        char const* argv[] = { "python3", "-c", kServer, nullptr };
        ASSERT_EQ( posix_spawnp( &s_pid, "python3", &actions, nullptr, const_cast<char**>( argv ),
                                 environ ),
                   0 );
        posix_spawn_file_actions_destroy( &actions );
        close( ends[1] );
        std::string line;
        char c;
        while ( read( ends[0], &c, 1 ) == 1 && c != '\n' ) {
            line.push_back( c );
        }
        close( ends[0] );
        s_base = "http://127.0.0.1:" + line;
    }

    static void TearDownTestSuite() {
        kill( s_pid, SIGTERM );
        waitpid( s_pid, nullptr, 0 );
    }

    static pid_t s_pid;
    static std::string s_base;
};

pid_t CurlRequestTest::s_pid = 0;
std::string CurlRequestTest::s_base;

}  // namespace

TEST_F( CurlRequestTest, GetAndPostCarryZeroBytesWhole ) {
    CurlRequest request;
    request.m_url = s_base + "/zero";
    HTTPResponse& got = request.Get();
    EXPECT_EQ( got.m_body, std::string( "a\0b", 3 ) );
    EXPECT_EQ( got.m_headers.GetHeaderValue( "x-stub" ), "yes" );

    request.m_postBody = std::string( "p\0q", 3 );
    HTTPResponse& posted = request.Post();
    EXPECT_EQ( posted.m_body, std::string( "got:p\0q", 7 ) );
}

TEST_F( CurlRequestTest, FailureKeepsHandleAndNextRequestStartsFresh ) {
    CapturedLog log;
    CurlRequest request;
    request.m_url = s_base + "/slow";
    request.SetTimeout( 200 );
    EXPECT_THROW( request.Get(), CurlRequestFailed );
    EXPECT_TRUE( log.Contains( "CurlRequest curl_easy_perform() failed: Timeout was reached" ) );
    // The failed handle is reused as it is: the new URL applies only after a shutdown.
    request.m_url = s_base + "/zero";
    EXPECT_THROW( request.Get(), CurlRequestFailed );
    request.Shutdown();
    request.SetTimeout( 5000 );
    EXPECT_EQ( request.Get().m_body, std::string( "a\0b", 3 ) );

    CurlRequest refused;
    refused.m_url = "http://127.0.0.1:1/";
    EXPECT_THROW( refused.Get(), CurlRequestFailed );
}
