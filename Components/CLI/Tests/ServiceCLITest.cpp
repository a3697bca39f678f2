// ServiceCLITest.cpp - which raw argument lists run the service.

#include "CLI/ServiceCLI.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Args {
    explicit Args( std::vector<std::string> words ) : m_words( std::move( words ) ) {
        for ( auto& word : m_words ) {
            m_pointers.push_back( word.data() );
        }
        m_pointers.push_back( nullptr );
    }

    int argc() const { return static_cast<int>( m_words.size() ); }

    char** argv() { return m_pointers.data(); }

    std::vector<std::string> m_words;
    std::vector<char*> m_pointers;
};

TEST( ServiceCLITest, DebugAndServiceCommands ) {
    struct {
        std::vector<std::string> words;
        bool debug;
        bool service;
    } const cases[] = {
        { { "KorvelClient" }, false, true },
        { { "KorvelClient", "-d" }, true, true },
        { { "KorvelClient", "-debug" }, true, true },  // only two characters count
        { { "KorvelClient", "-d", "-c" }, false, true },
        { { "KorvelClient", "--d" }, false, false },
        { { "KorvelClient", "-c" }, false, false },
        { { "KorvelClient", "-e" }, false, true },
        { { "KorvelClient", "-i", "x" }, false, true },
        { { "KorvelClient", "-s" }, false, true },
        { { "KorvelClient", "-u" }, false, true },
        { { "KorvelClient", "-" }, false, false },
        { { "KorvelClient", "d" }, false, false },
        { { "KorvelClient", "" }, false, false },
    };

    for ( auto const& c : cases ) {
        Args args( c.words );
        SCOPED_TRACE( c.words.size() > 1 ? c.words[1] : std::string( "(none)" ) );
        EXPECT_EQ( c.debug, ServiceCLI::IsDebugCommand( args.argc(), args.argv() ) );
        EXPECT_EQ( c.service, ServiceCLI::IsServiceCommand( args.argc(), args.argv() ) );
    }
    EXPECT_FALSE( ServiceCLI::IsServiceCommand( 0, nullptr ) );
}

}  // namespace
