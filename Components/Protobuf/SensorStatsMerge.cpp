// SensorStatsMerge.cpp - combining the execution statistics of one sensor from two records.

#include "Protobuf/SensorStatsMerge.h"

#include <algorithm>

#include "Protobuf/QueryMessage314.pb.h"

namespace QueryMessage314 {
namespace {

struct MeanAndVariance {
    double mean;
    double variance;
};

MeanAndVariance Combine(
    MeanAndVariance a, double aCount, MeanAndVariance b, double bCount, double n ) {
    if ( n == 0 ) {
        return b;
    }
    double const mean = ( a.mean * aCount + b.mean * bCount ) / n;
    double const aDeviation = a.mean - mean;
    double const bDeviation = b.mean - mean;
    double const variance =
        ( a.variance * aCount + b.variance * bCount + aDeviation * aDeviation * aCount +
          bDeviation * bDeviation * bCount ) /
        n;
    return { mean, variance };
}

}  // namespace

void MergeSensorStats( SensorStats const& a, SensorStats& b ) {
    // Everything of a is read before b changes, so that a record can be merged into itself.
    double const aCount = a.count();
    double const bCount = b.count();
    double const n = aCount + bCount;

    MeanAndVariance const real = Combine( { a.real_ms_avg(), a.real_ms_var() }, aCount,
                                          { b.real_ms_avg(), b.real_ms_var() }, bCount, n );
    MeanAndVariance const user = Combine( { a.user_ms_avg(), a.user_ms_var() }, aCount,
                                          { b.user_ms_avg(), b.user_ms_var() }, bCount, n );
    MeanAndVariance const sys = Combine( { a.sys_ms_avg(), a.sys_ms_var() }, aCount,
                                         { b.sys_ms_avg(), b.sys_ms_var() }, bCount, n );
    MeanAndVariance const read = Combine( { a.read_bytes_avg(), a.read_bytes_var() }, aCount,
                                          { b.read_bytes_avg(), b.read_bytes_var() }, bCount, n );
    MeanAndVariance const write =
        Combine( { a.write_bytes_avg(), a.write_bytes_var() }, aCount,
                 { b.write_bytes_avg(), b.write_bytes_var() }, bCount, n );
    MeanAndVariance const other =
        Combine( { a.other_bytes_avg(), a.other_bytes_var() }, aCount,
                 { b.other_bytes_avg(), b.other_bytes_var() }, bCount, n );

    // 0 stands for an unknown minimum, so it never wins.
    double const aMin = a.real_ms_min();
    double const bMin = b.real_ms_min();
    double const min = aMin == 0 ? bMin : bMin == 0 ? aMin : std::min( aMin, bMin );
    double const max = std::max( a.real_ms_max(), b.real_ms_max() );

    b.set_count( n );
    b.set_real_ms_min( min );
    b.set_real_ms_max( max );
    b.set_real_ms_avg( real.mean );
    b.set_real_ms_var( real.variance );
    b.set_user_ms_avg( user.mean );
    b.set_user_ms_var( user.variance );
    b.set_sys_ms_avg( sys.mean );
    b.set_sys_ms_var( sys.variance );
    b.set_read_bytes_avg( read.mean );
    b.set_read_bytes_var( read.variance );
    b.set_write_bytes_avg( write.mean );
    b.set_write_bytes_var( write.variance );
    b.set_other_bytes_avg( other.mean );
    b.set_other_bytes_var( other.variance );
}

}  // namespace QueryMessage314
