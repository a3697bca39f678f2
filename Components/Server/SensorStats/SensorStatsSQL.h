// SensorStatsSQL.h - what the statements of the sensor statistics collector share: the figure
// columns of sensor_stats with their fields, and the binding of hashes.

#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Protobuf/QueryMessage314.pb.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"

namespace SensorStatsSQL {

// A figure column and the field of the same name.
struct Figure {
    char const* name;
    double ( QueryMessage314::SensorStats::*get )() const;
    void ( QueryMessage314::SensorStats::*set )( double );
};

using SensorStats = QueryMessage314::SensorStats;

// count first, then the fourteen figures, in column order.
inline std::array<Figure, 15> const& Figures() {
    static std::array<Figure, 15> const figures{ {
        { "count", &SensorStats::count, &SensorStats::set_count },
        { "real_ms_min", &SensorStats::real_ms_min, &SensorStats::set_real_ms_min },
        { "real_ms_max", &SensorStats::real_ms_max, &SensorStats::set_real_ms_max },
        { "real_ms_avg", &SensorStats::real_ms_avg, &SensorStats::set_real_ms_avg },
        { "real_ms_var", &SensorStats::real_ms_var, &SensorStats::set_real_ms_var },
        { "user_ms_avg", &SensorStats::user_ms_avg, &SensorStats::set_user_ms_avg },
        { "user_ms_var", &SensorStats::user_ms_var, &SensorStats::set_user_ms_var },
        { "sys_ms_avg", &SensorStats::sys_ms_avg, &SensorStats::set_sys_ms_avg },
        { "sys_ms_var", &SensorStats::sys_ms_var, &SensorStats::set_sys_ms_var },
        { "read_bytes_avg", &SensorStats::read_bytes_avg, &SensorStats::set_read_bytes_avg },
        { "read_bytes_var", &SensorStats::read_bytes_var, &SensorStats::set_read_bytes_var },
        { "write_bytes_avg", &SensorStats::write_bytes_avg, &SensorStats::set_write_bytes_avg },
        { "write_bytes_var", &SensorStats::write_bytes_var, &SensorStats::set_write_bytes_var },
        { "other_bytes_avg", &SensorStats::other_bytes_avg, &SensorStats::set_other_bytes_avg },
        { "other_bytes_var", &SensorStats::other_bytes_var, &SensorStats::set_other_bytes_var },
    } };
    return figures;
}

// The figures in the order of Figures(), read directly: the merge checks every element with
// them, and calls through the table's member pointers cost more than the merge itself.
inline std::array<double, 15> FigureValues( SensorStats const& stats ) {
    return { stats.count(),           stats.real_ms_min(),     stats.real_ms_max(),
             stats.real_ms_avg(),     stats.real_ms_var(),     stats.user_ms_avg(),
             stats.user_ms_var(),     stats.sys_ms_avg(),      stats.sys_ms_var(),
             stats.read_bytes_avg(),  stats.read_bytes_var(),  stats.write_bytes_avg(),
             stats.write_bytes_var(), stats.other_bytes_avg(), stats.other_bytes_var() };
}

// The figure columns joined by ", ", each with the prefix.
inline std::string FigureList( std::string const& prefix ) {
    std::string list;
    for ( Figure const& figure : Figures() ) {
        list += ( list.empty() ? "" : ", " ) + prefix + figure.name;
    }
    return list;
}

// One statement text for every engine.
inline KorvelDatabaseQuery Statement( std::string const& text ) {
    return KorvelDatabaseQuery().All( text, 0 );
}

// Sign-extended, as every hash column holds it: 2^31 and above are stored negative.
inline void BindWhatHash( SQLCommand& command, char const* name, std::uint32_t hash ) {
    command.Param( name ).setAsLong() = static_cast<std::int32_t>( hash );
}

}  // namespace SensorStatsSQL
