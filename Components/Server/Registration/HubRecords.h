// HubRecords.h - reading and writing one hub's entry of the per-hub records, each under the
// hub-settings lock for that access alone.

#pragma once

#include <utility>

#include "Runtime/ReadWriteLock.h"

// The record of the hub, or the value an absent record reads as; the caller holds the lock.
template <typename Map>
typename Map::mapped_type RecordOf( Map const& records, unsigned hubId ) {
    auto const found = records.find( hubId );
    return found == records.end() ? typename Map::mapped_type() : found->second;
}

// A copy of the hub's record under the read side; an absent record is not inserted.
template <typename Map>
typename Map::mapped_type ReadRecord( ReadWriteLock& lock, Map const& records, unsigned hubId ) {
    ReadLock const reading = LockForReading( lock );
    return RecordOf( records, hubId );
}

template <typename Map>
void WriteRecord( ReadWriteLock& lock,
                  Map& records,
                  unsigned hubId,
                  typename Map::mapped_type value ) {
    WriteLock const writing = LockForWriting( lock );
    records[hubId] = std::move( value );
}
