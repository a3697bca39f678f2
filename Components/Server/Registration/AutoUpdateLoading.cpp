// AutoUpdateLoading.cpp - the signed auto-update manifests built from the update files of the
// server's AutoUpdate folder, one named by SHA-256 and one by SHA-512, with a copy of each file
// beside it under its hash.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "Cryptosystem/HashAlgorithms.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/Owned.h"
#include "Foundation/StringUtilities.h"
#include "Messages/ActionMessage.h"
#include "Messages/ContentMessages.h"
#include "Messages/SignedPair.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Mutex.h"
#include "Runtime/Posix/FileDescriptor.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Settings/SettingsCache.h"
#include "Topology/NetworkConfig.h"

namespace {

// Names this long or longer are the hash-named copies, never update files.
constexpr std::size_t kHashNameLength = 64;
constexpr std::size_t kAutoUpdateReadSize = 63530;

// Reads exactly n bytes at offset; false when the file ended sooner.
bool ReadUpdateFileAt( int fd, std::uint8_t* buffer, std::size_t n, off_t offset ) {
    std::size_t done = 0;
    while ( done < n ) {
        ssize_t const got = ::pread( fd, buffer + done, n - done, offset + off_t( done ) );
        if ( got < 0 && errno == EINTR ) {
            continue;
        }
        if ( got < 0 ) {
            throw ErrnoException( "read", errno );
        }
        if ( got == 0 ) {
            return false;
        }
        done += std::size_t( got );
    }
    return true;
}

struct UpdateFileHashes {
    std::string sha256;  // lower-case hex
    std::string sha512;  // upper-case hex
};

// Both hashes in one pass; nothing when the file no longer holds size bytes.
Potential<UpdateFileHashes> HashUpdateFile( int fd, std::uint32_t size ) {
    Owned<AuthenticationCreator*, DisposeByDeleting> const sha256(
        KorvelCryptosystem()->NewHashCreator( GetFileContentHash() ) );
    Owned<AuthenticationCreator*, DisposeByDeleting> const sha512(
        KorvelCryptosystem()->NewHashCreator( GetProtocol314Hash() ) );
    // Starts the digests, so that empty content has its hash too.
    sha256->UpdateToken( Range<std::uint8_t const*>() );
    sha512->UpdateToken( Range<std::uint8_t const*>() );
    std::vector<std::uint8_t> buffer( kAutoUpdateReadSize );
    std::uint32_t done = 0;
    while ( done < size ) {
        std::size_t const n = std::min<std::size_t>( buffer.size(), size - done );
        if ( !ReadUpdateFileAt( fd, buffer.data(), n, off_t( done ) ) ) {
            return Potential<UpdateFileHashes>();
        }
        Range<std::uint8_t const*> const piece( buffer.data(), buffer.data() + n );
        sha256->UpdateToken( piece );
        sha512->UpdateToken( piece );
        done += std::uint32_t( n );
    }
    std::uint8_t probe = 0;
    if ( ReadUpdateFileAt( fd, &probe, 1, off_t( size ) ) ) {
        // Grown since it was sized.
        return Potential<UpdateFileHashes>();
    }
    UpdateFileHashes hashes;
    sha256->GetFinalToken( Range<std::uint8_t*>( buffer.data(), buffer.data() + sha256->MaximumTokenSize() ) );
    hashes.sha256 = ActionMessageSigned::MakeHexString( buffer.data(), unsigned( sha256->MaximumTokenSize() ) );
    sha512->GetFinalToken( Range<std::uint8_t*>( buffer.data(), buffer.data() + sha512->MaximumTokenSize() ) );
    hashes.sha512 = AutoUpdateMessageSigned::MakeHexString( buffer.data(), unsigned( sha512->MaximumTokenSize() ) );
    return Potential<UpdateFileHashes>( hashes );
}

// Replaces folder/name by a copy of the first size bytes of fd, never through a link and never
// writable by others.
void CopyUpdateFile( int fd, std::uint32_t size, std::string const& target ) {
    if ( ::unlink( target.c_str() ) != 0 && errno != ENOENT ) {
        throw ErrnoException( "remove " + target, errno );
    }
    Posix::OwnedFileDescriptor const out( Posix::FileDescriptor(
        ::open( target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644 ) ) );
    if ( !out.Get().IsValid() ) {
        throw ErrnoException( "create " + target, errno );
    }
    std::vector<std::uint8_t> buffer( kAutoUpdateReadSize );
    std::uint32_t done = 0;
    while ( done < size ) {
        std::size_t const n = std::min<std::size_t>( buffer.size(), size - done );
        if ( !ReadUpdateFileAt( fd, buffer.data(), n, off_t( done ) ) ) {
            throw DetailedException( "update file shrank while copied to " + target );
        }
        std::size_t written = 0;
        while ( written < n ) {
            ssize_t const put = ::write( out.Get().Value(), buffer.data() + written, n - written );
            if ( put < 0 && errno == EINTR ) {
                continue;
            }
            if ( put < 0 ) {
                throw ErrnoException( "write " + target, errno );
            }
            written += std::size_t( put );
        }
        done += std::uint32_t( n );
    }
}

// The two manifests of the update files in the folder, in the order the file system lists them.
// Only plain files count: a link could bring any file the server can read into the folder it
// serves. A file whose hash cannot be computed is left out of both.
std::pair<std::vector<AutoUpdateMessageSigned::FileManifest>,
          std::vector<AutoUpdateMessageSigned::FileManifest>>
ScanAutoUpdateFolder( std::string const& folder ) {
    std::pair<std::vector<AutoUpdateMessageSigned::FileManifest>,
              std::vector<AutoUpdateMessageSigned::FileManifest>>
        manifests;
    DIR* const directory = ::opendir( folder.c_str() );
    if ( directory == nullptr ) {
        return manifests;
    }
    std::unique_ptr<DIR, int ( * )( DIR* )> const closer( directory, &::closedir );
    try {
        while ( dirent const* entry = ::readdir( directory ) ) {
            std::string const name = entry->d_name;
            if ( name == "." || name == ".." || name.size() >= kHashNameLength ) {
                continue;
            }
            std::string const path = folder + "/" + name;
            Posix::OwnedFileDescriptor const file( Posix::FileDescriptor(
                ::open( path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC ) ) );
            int const fd = file.Get().Value();
            if ( fd < 0 && errno == ELOOP ) {
                KORVEL_LOG( 10, "Auto update: skipping link " << path );
                continue;
            }
            if ( fd < 0 ) {
                throw ErrnoException( "open " + path, errno );
            }
            struct stat status {};
            if ( ::fstat( fd, &status ) != 0 ) {
                throw ErrnoException( "stat " + path, errno );
            }
            if ( S_ISDIR( status.st_mode ) ) {
                continue;
            }
            if ( !S_ISREG( status.st_mode ) ) {
                KORVEL_LOG( 10, "Auto update: skipping " << path << ", not a plain file" );
                continue;
            }
            std::uint32_t const size = Nearby<std::uint32_t>( double( status.st_size ) );
            if ( std::uintmax_t( size ) != std::uintmax_t( status.st_size ) ) {
                throw DetailedException( path + " is too large for an update file" );
            }
            Potential<UpdateFileHashes> const hashes = HashUpdateFile( fd, size );
            if ( !hashes.Exists() ) {
                KORVEL_LOG( 10, "Auto update: skipping " << path << ", it changed while hashed" );
                continue;
            }
            CopyUpdateFile( fd, size, folder + "/" + hashes.Get().sha256 );
            manifests.first.push_back( { name, size, hashes.Get().sha256 } );
            CopyUpdateFile( fd, size, folder + "/" + hashes.Get().sha512 );
            manifests.second.push_back( { name, size, hashes.Get().sha512 } );
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error hashing files autoupdate: " << WhatOfCaughtException() );
    }
    return manifests;
}

}  // namespace

void SQLNetConfig::RunLoadAutoUpdate( StopInterface& stop ) {
    try {
        DoLoadAutoUpdate( stop );
    } catch ( ... ) {
        KORVEL_LOG( 0, "DoLoadAutoUpdate threw exception: " << WhatOfCaughtException() );
    }
}

void SQLNetConfig::DoLoadAutoUpdate( StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        return;
    }
    std::string folder;
    {
        MutexLock const lock = LockMutex( *m_stateMutex );
        folder = m_networkConfig.GetBaseFolder() + "/AutoUpdate";
    }
    bool enabled = false;
    bool downgradeEnabled = false;
    std::string script;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        enabled = m_autoUpdateEnabled;
        downgradeEnabled = m_autoDowngradeEnabled;
        script = m_autoUpdateScript;
    }
    SettingsCache const& settings = GetGlobalSettingsCache();
    std::string newScript = settings.GetTextSettingValue( "auto_update_script", "" );
    RemoveHTMLEscapes( newScript );
    bool const updateFlag = settings.GetNumericSettingValue( "auto_update_flag", 0 ) != 0;
    bool const newDowngrade = settings.GetNumericSettingValue( "auto_downgrade_flag", 0 ) != 0;
    bool const forceBadVersion = settings.GetNumericSettingValue( "force_bad_version_flag", 0 ) != 0;
    bool const newEnabled = !forceBadVersion && updateFlag;
    if ( stop.IsStopped() ) {
        return;
    }

    bool const rebuild = m_autoUpdateLoaded.load() == 0 || newEnabled != enabled ||
                         newScript != script || newDowngrade != downgradeEnabled;
    std::pair<AutoUpdateMessageClear, AutoUpdateMessageSigned> sha256Message;
    std::pair<AutoUpdateMessageClear, AutoUpdateMessageSigned> sha512Message;
    // Each block holds 64 KiB in place: kept off the job thread's stack.
    auto sha256Block = std::make_unique<AuthenticatedBlock>();
    auto sha512Block = std::make_unique<AuthenticatedBlock>();
    if ( rebuild ) {
        auto const manifests = ScanAutoUpdateFolder( folder );
        sha256Message = { AutoUpdateMessageClear( 1 ), AutoUpdateMessageSigned( manifests.first, newScript ) };
        sha512Message = { AutoUpdateMessageClear( 1 ), AutoUpdateMessageSigned( manifests.second, newScript ) };
        Owned<AuthenticationCreator*, DisposeByDeleting> const signer = m_pusher.MakeSigner();
        *sha256Block = MakeSignedBlock( *signer, sha256Message.second );
        *sha512Block = MakeSignedBlock( *signer, sha512Message.second );
    }

    WriteLock const lock = LockForWriting( *m_contentLock );
    m_autoUpdateScript = newScript;
    m_autoUpdateEnabled = newEnabled;
    m_autoDowngradeEnabled = newDowngrade;
    m_forceBadVersion.store( forceBadVersion ? 1 : 0 );
    if ( rebuild ) {
        m_autoUpdateGeneration.fetch_add( 1 );
        m_autoUpdateMessage = std::move( sha256Message );
        m_autoUpdateBlock = *sha256Block;
        m_autoUpdateBlockReady = true;
        m_autoUpdateMessageSha512 = std::move( sha512Message );
        m_autoUpdateBlockSha512 = *sha512Block;
        m_autoUpdateBlockSha512Ready = true;
        m_autoUpdateLoaded.store( 1 );
    }
}

std::pair<AutoUpdateMessageSigned, AutoUpdateMessageSigned>
SQLNetConfig::GetAutoUpdateMessagesForTesting() const {
    ReadLock const lock = LockForReading( *m_contentLock );
    return { m_autoUpdateMessage.second, m_autoUpdateMessageSha512.second };
}
