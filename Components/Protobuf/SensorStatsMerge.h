// SensorStatsMerge.h - combining the execution statistics of one sensor from two records.

#pragma once

namespace QueryMessage314 {
class SensorStats;

// Combines record a into record b: b covers the executions of both afterwards, with the means and
// population variances of the union, the smaller known minimum and the larger maximum. Every
// field but what_hash is set in b; what_hash stays as b has it. When neither record covers any
// execution (counts summing to 0) there is nothing to weigh, so b keeps its means and variances
// instead of taking 0/0; a peer's empty record thus never puts NaN into the combined figures.
// a and b may be the same record.
void MergeSensorStats( SensorStats const& a, SensorStats& b );
}  // namespace QueryMessage314
