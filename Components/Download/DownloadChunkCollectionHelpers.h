// DownloadChunkCollectionHelpers.h - log lines and entry states shared by the chunk collection's
// source files.

#pragma once

#include "Download/DownloadState.h"
#include "Foundation/LogStream.h"

// Composes the line only when the level is logged, since chunk-by-chunk lines are many.
template <typename Compose>
void LogAt( unsigned level, Compose&& compose ) {
    LogStream log( level, LogName::General, GetDynamicLogThreshold() );
    if ( log.IsEnabled() ) {
        compose( log );
    }
}

// An entry whose plane lies below its download's purge count: never present, wanted or written.
inline bool IsBeingPurged( DownloadChunkState const& chunk ) {
    return chunk.depth < chunk.download->second.PurgeCount();
}
