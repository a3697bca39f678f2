// AbstractOutStreamInStreamRoundTripTest.cpp - checks that a type's versioned stream form reads
// back.

#include "Foundation/AbstractOutStreamInStreamRoundTripTest.h"

#include <iostream>
#include <sstream>

#include "Foundation/UnmangleTypeInfoName.h"

std::pair<std::string, StreamVersion> AbstractOutStreamInStreamRoundTripTest::Test(
    StreamVersion const& target ) {
    std::ostringstream written;
    {
        OutStreamToOStream out( written, target );
        out.WriteLiteral( ">>>" );
        WriteValue( out );
        out.WriteLiteral( "<<<" );
        out.WriteLineBreak();
        out.WriteTrailingVersionLine();
    }
    std::string const text = written.str();
    std::istringstream source( text );
    InStreamFromIStream in( source );
    in.MatchLiteral( ">>>" );
    bool const equal = ReadAndCompare( in );
    in.MatchLiteral( "<<<" );
    in.MatchLineBreak();
    StreamVersionTarget const trailing = in.ReadTrailingVersionLine();
    if ( !equal ) {
        m_allEqual = false;
        // Types with internal linkage get a leading '*' in their mangled name.
        char const* name = ValueType().name();
        if ( name[0] == '*' ) {
            ++name;
        }
        std::cerr << "Out/InStream round trip test failed for type " << UnmangleTypeInfoName( name )
                  << ":\n"
                  << text << '\n'
                  << std::flush;
    }
    return { text, trailing.actual };
}

std::string AbstractOutStreamInStreamRoundTripTest::TestAllVersions() {
    std::string log;
    StreamVersion target = LatestStreamVersion();
    for ( ;; ) {
        std::pair<std::string, StreamVersion> result;
        try {
            result = Test( target );
        } catch ( StreamVersionRequirementFailed const& ) {
            std::ostringstream line;
            line << "Version " << target << " is required.\n";
            log += line.str();
            break;
        }
        log += result.first;
        if ( result.second == StreamVersion() ) {
            break;
        }
        // Just before the newest form used, so the next stream must use an older one.
        target = StreamVersion( result.second.Time() - TimeDifference( 1 ) );
    }
    return log;
}
