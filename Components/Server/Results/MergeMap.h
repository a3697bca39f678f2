// MergeMap.h - folding one keyed map of a result cache into another's without overwriting.

#pragma once

// The destination keeps every entry it has; each source entry whose key it lacks is copied in.
template <typename Map>
void MergeMap( Map const& source, Map& destination ) {
    if ( destination.empty() ) {
        destination = source;
        return;
    }
    for ( auto const& entry : source ) {
        destination.insert( entry );
    }
}
