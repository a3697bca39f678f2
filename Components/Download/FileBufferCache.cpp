// FileBufferCache.cpp - the stream implementation of the cache of open files.

#include "Download/FileBufferCache.h"

#include <istream>
#include <limits>

#include "Runtime/Clock.h"

namespace {

double const kInfinity = std::numeric_limits<double>::infinity();

// Releases an acquired entry however the segment operation ends.
template <typename Release>
class ReleaseOnExit {
public:
    explicit ReleaseOnExit( Release release ) : m_release( release ) {}

    ~ReleaseOnExit() { m_release(); }

    ReleaseOnExit( ReleaseOnExit const& ) = delete;
    ReleaseOnExit& operator=( ReleaseOnExit const& ) = delete;

private:
    Release m_release;
};

void CloseQuietly( std::filebuf& file ) {
    try {
        file.close();
    } catch ( ... ) {
    }
}

}  // namespace

StreamFileBufferCache::CacheEntry::CacheEntry()
    : closeWindow{ AbsoluteTime( -kInfinity ), AbsoluteTime( -kInfinity ) } {}

bool StreamFileBufferCache::CacheEntry::OpenIfNecessary( boost::filesystem::path const& path,
                                                         std::ios_base::openmode mode ) {
    if ( file.is_open() && !( mode & std::ios_base::trunc ) &&
         ( mode & std::ios_base::binary ) == ( openMode & std::ios_base::binary ) &&
         ( mode & ~openMode ) == std::ios_base::openmode{} ) {
        return false;
    }
    if ( file.is_open() ) {
        CloseQuietly( file );
        if ( file.is_open() ) {
            return false;
        }
    }
    openMode = mode;
    file.open( path.string(), mode );
    return true;
}

void StreamFileBufferCache::CacheEntry::ExtendTimeToClose( Interval<AbsoluteTime> window ) {
    closeWindow.start = std::max( closeWindow.start, window.start );
    closeWindow.end = std::max( closeWindow.end, window.end );
}

StreamFileBufferCache::StreamFileBufferCache( Clock const& clock )
    : m_clock( clock ), m_holdOpen{ TimeDifference( 86400 ), TimeDifference( 86400 ) } {}

StreamFileBufferCache::~StreamFileBufferCache() {
    CloseAll();
}

StreamFileBufferCache::Entries::iterator StreamFileBufferCache::Aquire(
    boost::filesystem::path const& path, std::ios_base::openmode mode ) {
    auto const [entry, inserted] = m_entries.try_emplace( path );
    if ( entry->second.busy ) {
        throw FileBufferIsBusy();
    }
    entry->second.lastUse = ++m_uses;
    if ( inserted ) {
        CloseLeastRecentlyUsedBeyondLimit( entry );
    }
    if ( entry->second.OpenIfNecessary( path, mode ) ) {
        ++m_opens;
    }
    // Busy before the clock is asked, so that nothing reached from here can take the file too.
    entry->second.busy = true;
    entry->second.ExtendTimeToClose( TimeToClose() );
    return entry;
}

void StreamFileBufferCache::CloseLeastRecentlyUsedBeyondLimit( Entries::iterator keep ) {
    while ( m_entries.size() > m_limit ) {
        Entries::iterator oldest = m_entries.end();
        for ( Entries::iterator entry = m_entries.begin(); entry != m_entries.end(); ++entry ) {
            if ( entry != keep && !entry->second.busy &&
                 ( oldest == m_entries.end() || entry->second.lastUse < oldest->second.lastUse ) ) {
                oldest = entry;
            }
        }
        if ( oldest == m_entries.end() ) {
            return;
        }
        CloseQuietly( oldest->second.file );
        m_entries.erase( oldest );
    }
}

void StreamFileBufferCache::Release( Entries::iterator entry ) {
    entry->second.busy = false;
    if ( !entry->second.file.is_open() ) {
        m_entries.erase( entry );
    }
}

Interval<AbsoluteTime> StreamFileBufferCache::TimeToClose() const {
    AbsoluteTime const now = m_clock.Now();
    return { now + m_holdOpen.start, now + m_holdOpen.end };
}

void StreamFileBufferCache::ReadFileSegment( Range<std::uint8_t*> out,
                                             boost::filesystem::path const& path,
                                             std::uint64_t offset,
                                             bool readWrite ) {
    std::ios_base::openmode const mode =
        std::ios_base::in | std::ios_base::binary |
        ( readWrite ? std::ios_base::out : std::ios_base::openmode{} );
    Entries::iterator const entry = Aquire( path, mode );
    auto release = [this, entry] { Release( entry ); };
    ReleaseOnExit<decltype( release )> const releaseOnExit( release );
    std::istream stream( &entry->second.file );
    stream.exceptions( std::ios_base::badbit | std::ios_base::failbit );
    stream.seekg( std::streamoff( offset ) );
    stream.read( reinterpret_cast<char*>( out.begin() ), std::streamsize( out.size() ) );
}

void StreamFileBufferCache::WriteFileSegment( Range<std::uint8_t const*> data,
                                              boost::filesystem::path const& path,
                                              std::uint64_t offset,
                                              bool truncate ) {
    std::ios_base::openmode const mode =
        std::ios_base::in | std::ios_base::out | std::ios_base::binary |
        ( truncate ? std::ios_base::trunc : std::ios_base::openmode{} );
    Entries::iterator const entry = Aquire( path, mode );
    auto release = [this, entry] { Release( entry ); };
    ReleaseOnExit<decltype( release )> const releaseOnExit( release );
    std::ostream stream( &entry->second.file );
    stream.exceptions( std::ios_base::badbit | std::ios_base::failbit | std::ios_base::eofbit );
    stream.seekp( std::streamoff( offset ) );
    stream.write( reinterpret_cast<char const*>( data.begin() ), std::streamsize( data.size() ) );
}

void StreamFileBufferCache::Close( boost::filesystem::path const& path ) {
    Entries::iterator const entry = m_entries.find( path );
    if ( entry == m_entries.end() || entry->second.busy ) {
        return;
    }
    CloseQuietly( entry->second.file );
    m_entries.erase( entry );
}

void StreamFileBufferCache::CloseAll() {
    for ( Entries::iterator entry = m_entries.begin(); entry != m_entries.end(); ) {
        if ( entry->second.busy ) {
            ++entry;
            continue;
        }
        CloseQuietly( entry->second.file );
        entry = m_entries.erase( entry );
    }
}

Interval<AbsoluteTime> StreamFileBufferCache::NextCleaning() const {
    Interval<AbsoluteTime> next{ AbsoluteTime( kInfinity ), AbsoluteTime( kInfinity ) };
    for ( auto const& [path, entry] : m_entries ) {
        next.start = std::min( next.start, entry.closeWindow.start );
        next.end = std::min( next.end, entry.closeWindow.end );
    }
    return next;
}

void StreamFileBufferCache::Clean( AbsoluteTime now ) {
    for ( Entries::iterator entry = m_entries.begin(); entry != m_entries.end(); ) {
        if ( entry->second.busy || entry->second.closeWindow.start > now ) {
            ++entry;
            continue;
        }
        CloseQuietly( entry->second.file );
        entry = m_entries.erase( entry );
    }
}

void StreamFileBufferCache::SetHowLongToHoldOpen( Interval<TimeDifference> holdOpen ) {
    m_holdOpen = holdOpen;
}
