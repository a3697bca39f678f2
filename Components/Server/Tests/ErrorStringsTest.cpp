// ErrorStringsTest.cpp - which answer texts are error messages, and how script paths inside them
// are folded into "[filepath]".

#include "Server/Strings/ErrorStrings.h"

#include <string>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Strings/SQLStringHashes.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr unsigned What = 77;

}  // namespace

class ErrorStringsTest : public testing::Test {
protected:
    ErrorStringsTest() : m_store( m_threads, m_clock ) {}

    bool IsError( std::string const& text ) {
        StringRow row;
        row.text = text;
        m_store.CheckForError( row );
        return row.isError;
    }

    StringRow Row( std::string const& text ) {
        StringRow row;
        row.text = text;
        row.how = HashedString::Hash( text );
        row.what = What;
        row.parent = 5;
        return row;
    }

    Posix::ThreadModel m_threads;
    SimulatedClock m_clock;
    SQLStringHashes m_store;
};

TEST( InstallFoldersTest, TheProductsOwnFoldersHaveTheLengthsTheBoundsAssume ) {
    InstallFolders const folders = InstallFolders::For( "Korvel", "Korvel Client" );
    EXPECT_EQ( folders.windows, "C:\\Program Files\\Korvel\\Korvel Client" );
    EXPECT_EQ( folders.windows.size(), 37u );
    EXPECT_EQ( folders.windowsX86.size(), 43u );
    EXPECT_EQ( folders.linuxFolder, "/opt/Korvel/Korvel Client" );
}

TEST_F( ErrorStringsTest, FixedTestsRecogniseErrorTextsByTheirBeginningsAndShortTextsByContent ) {
    InstallFolders const& folders = m_store.GetInstallFolders();
    std::string const tempPS = "File " + folders.windows + "\\VB\\TempPS_";
    std::string const disabled = "the execution of scripts is disabled";

    struct {
        std::string text;
        bool error;
    } const cases[] = {
        { "KRV-Error: failed", true },
        { "krv-error: failed", false },
        { "Error: KRV-Error:", false },
        { "Script execution time was exceeded: 60s", true },
        { "Script execution was terminated", true },
        { "CScript Error: x", true },
        { "CScript-Fehler: x", true },
        { "Input Error: no file", true },
        { "Eingabefehler: keine Datei", true },
        { "[filepath]: line 3", true },
        { "    + CategoryInfo          : NotSpecified", true },
        { "    + FullyQualifiedErrorId : x", true },
        { "   xception calling", true },
        // Three blanks, not four.
        { "   + CategoryInfo", false },
        { "File " + folders.windows + "\\VB\\KorvelPS_1.ps1(3, 1) error", true },
        { "File " + folders.windowsX86 + "\\VB\\KorvelVB_1.vbs(3, 1) error", true },
        // The temporary scripts' prefix is 53 bytes: a 54-byte text is not over the bound.
        { tempPS + "1", false },
        { tempPS + "12", true },
        { std::string( 90 - disabled.size(), 'x' ) + disabled, true },
        { std::string( 120 - disabled.size(), 'x' ) + disabled, false },
        { "Run \"get-help about_signing\" for more details.", true },
        { "An ordinary answer", false },
    };

    EXPECT_EQ( tempPS.size(), 53u );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( IsError( c.text ), c.error );
    }
}

TEST_F( ErrorStringsTest,
        ConfiguredPrefixesMatchBeginningsAndPatternsMatchWholeTextsIgnoringCase ) {
    ErrorPatternList patterns;
    std::string error;
    ASSERT_TRUE( patterns.Add( "access.*denied", error ) );
    m_store.SetErrorListsForTesting( { "Permission problem" }, patterns );

    struct {
        char const* text;
        bool error;
    } const cases[] = {
        { "Permission problem: /etc", true },
        { "permission problem: /etc", false },
        { "Access is denied", true },
        // A pattern matches the whole text, not a part of it.
        { "Error: Access is denied", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( IsError( c.text ), c.error );
    }
}

TEST_F( ErrorStringsTest,
        APatternBeyondTheEnginesComplexityLimitIsNoMatchAndLaterPatternsStillRun ) {
    ErrorPatternList patterns;
    std::string error;
    ASSERT_TRUE( patterns.Add( "(x+x+)+y", error ) );
    ASSERT_TRUE( patterns.Add( "x+z", error ) );
    m_store.SetErrorListsForTesting( {}, patterns );
    std::string const text( 40, 'x' );
    EXPECT_FALSE( IsError( text ) );
    EXPECT_TRUE( IsError( text + "z" ) );
}

TEST_F( ErrorStringsTest, APatternThatDoesNotCompileIsRefusedWithItsReason ) {
    ErrorPatternList patterns;
    std::string error;
    EXPECT_FALSE( patterns.Add( "(unclosed", error ) );
    EXPECT_FALSE( error.empty() );
    EXPECT_TRUE( patterns.Empty() );
}

TEST_F( ErrorStringsTest, ScriptPathsAreReplacedFromTheMarkerToTheEndOfTheExtension ) {
    InstallFolders const& folders = m_store.GetInstallFolders();

    struct {
        std::string text;
        std::string replaced;  // empty: left unchanged
    } const cases[] = {
        { folders.windows + "\\VB\\KorvelVB_1234.vbs(12, 5) Microsoft VBScript runtime error: "
                            "Object required",
          "[filepath](12, 5) Microsoft VBScript runtime error: Object required" },
        { "/opt/Korvel/KorvelClient/VB/KorvelLinux_77.sh: line 3: foo: command not found",
          "[filepath]: line 3: foo: command not found" },
        { "Error in " + folders.linuxFolder + "/VB/KorvelLinux_5.sh now",
          "Error in [filepath] now" },
        // Any folder before the bare marker goes with it.
        { "At D:\\Other\\VB\\TempPS_9.ps1", "At D:\\Other[filepath]" },
        // The extension ends the text exactly.
        { "x \\VB\\KorvelPS_1.ps1", "x [filepath]" },
        // ".vbs" is looked for before ".ps1", whichever comes first.
        { "\\VB\\KorvelVB_1.ps1 then a.vbs", "[filepath]" },
        { "\\VB\\KorvelVB_1 with no extension", "" },
        { "a.vbs before \\VB\\KorvelVB_1", "" },
        { "no marker at all.vbs", "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::string text = c.text;
        EXPECT_EQ( ReplaceScriptPath( text, folders ), !c.replaced.empty() );
        EXPECT_EQ( text, c.replaced.empty() ? c.text : c.replaced );
    }
}

TEST_F( ErrorStringsTest, SensorErrorIsRecordedAsGenericEvenWhenOnlyExamined ) {
    PerSensorStringCache& cache = *m_store.GetStringCache( What );
    StringRow row = Row( "Sensor Error" );
    EXPECT_TRUE( m_store.IsGenericError( cache, row, false ) );
    cache.DoFlushAndSwap();
    EXPECT_TRUE( cache.HasHash( row.how ) );
    EXPECT_TRUE( cache.IsError( row.how, 0 ) );
    EXPECT_EQ( cache.GetStringFromHash( row.how, 0 ), "Sensor Error" );
    EXPECT_EQ( cache.GetLoadedStringCount(), 1u );
}

TEST_F( ErrorStringsTest, WithTheGenericFlagEveryErrorIsGenericAndNoPathIsReplaced ) {
    m_store.SetGenericErrorStringFlagForTesting( true );
    PerSensorStringCache& cache = *m_store.GetStringCache( What );
    std::string const text = "/opt/Korvel/KorvelClient/VB/KorvelLinux_77.sh: line 3: failed";
    CapturedLog log;
    StringRow examined = Row( text );
    EXPECT_TRUE( m_store.IsGenericError( cache, examined, false ) );
    EXPECT_FALSE( cache.HasHash( examined.how ) );
    StringRow recorded = Row( text );
    EXPECT_TRUE( m_store.IsGenericError( cache, recorded, true ) );
    EXPECT_EQ( recorded.text, text );
    cache.DoFlushAndSwap();
    EXPECT_TRUE( cache.IsError( recorded.how, 0 ) );
    EXPECT_TRUE( log.Contains( "Generic Error message substituted for: " + text +
                               ", Hash=" + std::to_string( recorded.how ) + ", WhatHash= 77" ) );
}

TEST_F( ErrorStringsTest, AReplacedPathGivesTheRowTheHashOfItsNewTextAndIsRecordedOnlyWhenAsked ) {
    PerSensorStringCache& cache = *m_store.GetStringCache( What );
    std::string const text = "/opt/Korvel/KorvelClient/VB/KorvelLinux_77.sh: line 3: failed";
    unsigned const newHash = HashedString::Hash( "[filepath]: line 3: failed" );
    CapturedLog log;
    StringRow examined = Row( text );
    EXPECT_TRUE( m_store.IsGenericError( cache, examined, false ) );
    EXPECT_EQ( examined.how, newHash );
    EXPECT_FALSE( cache.HasHash( newHash ) );

    StringRow recorded = Row( text );
    EXPECT_TRUE( m_store.IsGenericError( cache, recorded, true ) );
    cache.DoFlushAndSwap();
    EXPECT_EQ( cache.GetStringFromHash( newHash, 0 ), "[filepath]: line 3: failed" );
    // The hash the agent reported reads the same record.
    EXPECT_EQ( cache.GetStringFromHash( HashedString::Hash( text ), 0 ),
               "[filepath]: line 3: failed" );
    EXPECT_TRUE(
        log.Contains( "Error message, filepath replaced, Hash=" + std::to_string( newHash ) +
                      ", WhatHash= 77 HASH FOUND, ignore msg." ) );

    StringRow plain = Row( "KRV-Error: no path here" );
    EXPECT_FALSE( m_store.IsGenericError( cache, plain, true ) );
    EXPECT_EQ( plain.how, HashedString::Hash( "KRV-Error: no path here" ) );
}
