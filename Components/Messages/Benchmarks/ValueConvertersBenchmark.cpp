// ValueConvertersBenchmark.cpp - sort keys of typical answer texts, against C strtod on a decimal
// text as the baseline.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "Messages/ValueConverters.h"

namespace {

void BM_StrtodBaseline( benchmark::State& state ) {
    std::string const text = "12345.678";
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( std::strtod( text.c_str(), nullptr ) );
    }
}

BENCHMARK( BM_StrtodBaseline );

void Convert( benchmark::State& state,
              double ( *convert )( std::string const&, bool ),
              std::string const& text ) {
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( convert( text, false ) );
    }
}

BENCHMARK_CAPTURE( Convert, Numeric, NumericToDouble, std::string( "12345.678" ) );
BENCHMARK_CAPTURE( Convert, NumericInteger, NumericIntegerToDouble, std::string( "1234567" ) );
BENCHMARK_CAPTURE( Convert, String, StringToDouble, std::string( "some answer" ) );
BENCHMARK_CAPTURE( Convert, Version, VersionToDouble, std::string( "10.0.19045.3803" ) );
BENCHMARK_CAPTURE( Convert, IPAddress, IPAddressToDouble, std::string( "192.168.100.200" ) );
BENCHMARK_CAPTURE( Convert,
                   DAZDate,
                   DAZDateToDouble,
                   std::string( "Tue, 14 Mar 2017 12:34:56 +0100" ) );
BENCHMARK_CAPTURE( Convert, WMIDate, WMIDateToDouble, std::string( "20170314123456.000000+060" ) );
BENCHMARK_CAPTURE( Convert, TimeDiff, TimeDiffToDouble, std::string( "1 hour 30 minutes" ) );
BENCHMARK_CAPTURE( Convert, DataSize, DataSizeToDouble, std::string( "1.5 GB" ) );

}  // namespace
