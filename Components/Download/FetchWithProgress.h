// FetchWithProgress.h - a body transfer that keeps a progress file up to date and leaves its
// failure text beside it.

#pragma once

#include <cstdint>

#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

class Curl;
class ProgressFile;

namespace CurlHelper {

// What owners pass as the interval: at least one store per 30 seconds while bytes arrive.
inline TimeDifference const kProgressFileMinReportInterval( 30 );
// Percentage points between two forced stores.
inline std::uint32_t const kProgressFileStoragePercentageInterval = 1;

// The result of Curl::Fetch. On failure the curl's last error is written to the progress file's
// path + ".error" (empty for an HTTP failure); a failed write is logged.
bool FetchWithProgress( Curl& curl, ProgressFile& file, TimeDifference interval );

}  // namespace CurlHelper

// The progress listener: updates the counters on every report and stores at the first report
// with bytes, then at most once a second: at a new percentage step or once the interval passed.
// current is the wall clock when the report came; a clock set back allows the next store.
void UpdateProgressFile( ProgressFile& file,
                         int& nextPercent,
                         AbsoluteTime& lastStore,
                         TimeDifference& interval,
                         double total,
                         double now,
                         AbsoluteTime current );
