// ScriptMarkersTest.cpp - platform sections and exec command lines.

#include "Foundation/ScriptMarkers.h"

#include <gtest/gtest.h>

namespace {

TEST( ScriptMarkersTest, ExtractQueryJoinsSectionsOfOnePlatform ) {
    struct {
        char const* script;
        char const* platform;
        char const* expected;
    } const cases[] = {
        { "echo hi", "LINUX", "" },
        { "#KORVEL__BEGIN_PLATFORM LINUX\none\n#KORVEL__END_PLATFORM LINUX\n"
          "#KORVEL__BEGIN_PLATFORM WIN\nwin\n#KORVEL__END_PLATFORM WIN\n"
          "#KORVEL__BEGIN_PLATFORM LINUX\ntwo\n#KORVEL__END_PLATFORM LINUX",
          "LINUX", "one\ntwo\n" },
        // An unterminated section is dropped; earlier ones stay.
        { "#KORVEL__BEGIN_PLATFORM MAC\na\n#KORVEL__END_PLATFORM MAC\n#KORVEL__BEGIN_PLATFORM MAC\nb\n", "MAC", "a\n" },
        // A longer platform name with the same start opens a section too.
        { "#KORVEL__BEGIN_PLATFORM WINDOWS\nx\n#KORVEL__END_PLATFORM WIN", "WIN", "DOWS\nx\n" },
        { "#KORVEL__BEGIN_PLATFORM AIX\r\nbody\r\n#KORVEL__END_PLATFORM AIX", "AIX", "body\r\n" },
        { "#KORVEL__BEGIN_PLATFORM AIX\r\rbody#KORVEL__END_PLATFORM AIX", "AIX", "\rbody" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.script );
        EXPECT_EQ( c.expected, ExtractQuery( c.script, c.platform ) );
    }
}

TEST( ScriptMarkersTest, TypesAndCommands ) {
    EXPECT_EQ( "#KORVEL__EXEC_COMMAND <InternalPython>\n", GetExecCommandFromType( "Python" ) );
    EXPECT_EQ( "", GetExecCommandFromType( "python" ) );
    EXPECT_EQ( "", GetExecCommandFromType( "UnixShell" ) );
    EXPECT_EQ( "JScript", GetTypeFromCommand( "<InternalActiveScriptHost:JScript>", "UnixShell" ) );
    EXPECT_EQ( "UnixShell", GetTypeFromCommand( "<InternalBashScriptHost>", "UnixShell" ) );

    struct {
        char const* script;
        char const* expected;
    } const cases[] = {
        { "plain", "Default" },
        { "#KORVEL__EXEC_COMMAND <InternalWMI>\r\nselect", "WMIQuery" },
        { "#KORVEL__EXEC_COMMAND <InternalWMI> \nselect", "Default" },
        // The last non-empty command decides; an empty one changes nothing.
        { "#KORVEL__EXEC_COMMAND <InternalWMI>\nx\n#KORVEL__EXEC_COMMAND <InternalPython>\n#KORVEL__EXEC_COMMAND \n", "Python" },
        { "#KORVEL__EXEC_COMMAND <InternalPython>", "Python" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.script );
        EXPECT_EQ( c.expected, GetTypeFromScript( c.script, "Default" ) );
    }
}

TEST( ScriptMarkersTest, RemoveExecCommandOnlyFromTheFirstLine ) {
    struct {
        char const* script;
        char const* expected;
    } const cases[] = {
        { "#KORVEL__EXEC_COMMAND <InternalPython>\nprint(1)\n", "print(1)\n" },
        { "#KORVEL__EXEC_COMMAND <InternalPython>\r\nx", "x" },
        { "#KORVEL__EXEC_COMMAND <InternalPython>\n", "" },
        { "#KORVEL__EXEC_COMMAND <InternalPython>", "#KORVEL__EXEC_COMMAND <InternalPython>" },
        { "x\n#KORVEL__EXEC_COMMAND <InternalPython>\n", "x\n#KORVEL__EXEC_COMMAND <InternalPython>\n" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.script );
        EXPECT_EQ( c.expected, RemoveExecCommandFromScript( c.script ) );
    }
}

}  // namespace
