// FetchWithProgress.cpp - a body transfer that keeps a progress file up to date and leaves its
// failure text beside it.

#include "Download/FetchWithProgress.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "Download/Curl.h"
#include "Download/ProgressFile.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringUtilities.h"

namespace {

// Seconds at least between two stored records of one transfer.
constexpr double kMinimumStoreSpacing = 1;

AbsoluteTime PreciseNow() {
    std::chrono::duration<double> const sinceEpoch =
        std::chrono::system_clock::now().time_since_epoch();
    return Zero_of_time_t() + TimeDifference( sinceEpoch.count() );
}

}  // namespace

namespace CurlHelper {

bool FetchWithProgress( Curl& curl, ProgressFile& file, TimeDifference interval ) {
    if ( interval.Seconds() < 1 ) {
        interval = TimeDifference( 1 );
    }
    int nextPercent = 0;
    AbsoluteTime lastStore;
    std::size_t listener = curl.m_progressCallbacks.size();
    curl.m_progressCallbacks.push_back( [&]( double total, double now ) {
        UpdateProgressFile( file, nextPercent, lastStore, interval, total, now, PreciseNow() );
    } );
    bool result = false;
    try {
        result = curl.Fetch();
    } catch ( ... ) {
        // The listener refers to this call's state: it must not outlive it.
        curl.m_progressCallbacks.erase( curl.m_progressCallbacks.begin() + listener );
        throw;
    }
    curl.m_progressCallbacks.erase( curl.m_progressCallbacks.begin() + listener );
    if ( !result ) {
        std::string errorPath = file.GetPath() + ".error";
        std::string temporaryPath = errorPath + ".tmp";
        try {
            StringToFile( AsOctets( curl.m_lastError ), temporaryPath );
            if ( std::rename( temporaryPath.c_str(), errorPath.c_str() ) != 0 ) {
                throw ErrnoException( "Failed to rename " + temporaryPath, errno );
            }
        } catch ( ... ) {
            KORVEL_LOG( 40, "Failed to write error.  Path=" << errorPath << " Diagnostic:"
                                                            << WhatOfCaughtException() );
        }
    }
    return result;
}

}  // namespace CurlHelper

void UpdateProgressFile( ProgressFile& file,
                         int& nextPercent,
                         AbsoluteTime& lastStore,
                         TimeDifference& interval,
                         double total,
                         double now,
                         AbsoluteTime current ) {
    std::uint64_t bytesRead = Nearby<unsigned long>( now );
    file.m_data.bytesRead = bytesRead;
    file.m_data.bytesTotal =
        Nearby<unsigned long>( total > 0 ? total : static_cast<double>( bytesRead ) );
    if ( total <= 0 || now <= 0 ) {
        return;
    }
    int percent = Nearby<int>( now * 100 / total );
    if ( lastStore != AbsoluteTime() ) {
        double const elapsed = ( current - lastStore ).Seconds();
        // Each store replaces a file that other processes read: one a second tells them enough.
        if ( elapsed >= 0 && elapsed < kMinimumStoreSpacing ) {
            return;
        }
        if ( percent < nextPercent && elapsed >= 0 && elapsed < interval.Seconds() ) {
            return;
        }
    }
    lastStore = current;
    file.storeProgress();
    // Past 100 once stored, so the reports that repeat 100 percent do not each rewrite the record.
    nextPercent = static_cast<int>( std::min<long>(
        static_cast<long>( percent ) + CurlHelper::kProgressFileStoragePercentageInterval, 101 ) );
}
