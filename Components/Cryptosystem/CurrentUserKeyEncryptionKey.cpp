// CurrentUserKeyEncryptionKey.cpp - the key file: made once, checked and read into zeroing storage.

#include "Cryptosystem/CurrentUserKeyEncryptionKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/HomeDirectory.h"
#include "Foundation/LogStream.h"
#include "Protobuf/DataProtection.pb.h"

namespace {

char const KEY_FILE_NAME[] = ".korvel-user-key-encryption.key";

std::mutex g_customKeyPathMutex;
std::string g_customKeyPath;

// Closes the descriptor when it goes.
class FileDescriptor {
public:
    explicit FileDescriptor( int fd ) : m_fd( fd ) {}

    ~FileDescriptor() {
        if ( m_fd >= 0 ) {
            ::close( m_fd );
        }
    }

    FileDescriptor( FileDescriptor const& ) = delete;
    FileDescriptor& operator=( FileDescriptor const& ) = delete;

    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Refuses a key file that someone else could have planted or could read.
void CheckOwnershipAndMode( struct stat const& status, std::string const& path ) {
    if ( status.st_uid != ::geteuid() ) {
        throw CurrentUserKeyEncryptionKey::UnsafeKeyFile( "The key file '" + path +
                                                          "' is not owned by the current user" );
    }
    if ( ( status.st_mode & 07777 & ~mode_t( 0600 ) ) != 0 ) {
        throw CurrentUserKeyEncryptionKey::UnsafeKeyFile(
            "The key file '" + path + "' has permissions beyond owner read and write" );
    }
}

// The whole key file, never through a link, into zeroing storage.
ZeroingData ReadKeyFile( std::string const& path ) {
    FileDescriptor file( ::open( path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC ) );
    if ( file.Get() < 0 ) {
        int const error = errno;
        if ( error == ELOOP ) {
            throw CurrentUserKeyEncryptionKey::UnsafeKeyFile( "The key file '" + path +
                                                              "' is a symbolic link" );
        }
        throw ErrnoException( "Unable to open '" + path + "'", error );
    }

    struct stat status {};

    if ( ::fstat( file.Get(), &status ) != 0 ) {
        throw ErrnoException( "Unable to examine '" + path + "'", errno );
    }
    if ( !S_ISREG( status.st_mode ) ) {
        throw CurrentUserKeyEncryptionKey::UnsafeKeyFile( "The key file '" + path +
                                                          "' is not a regular file" );
    }
    CheckOwnershipAndMode( status, path );
    ZeroingData contents;
    contents.reserve( static_cast<std::size_t>( status.st_size ) + 1 );
    std::uint8_t piece[64];
    for ( ;; ) {
        ssize_t const got = ::read( file.Get(), piece, sizeof( piece ) );
        if ( got < 0 ) {
            if ( errno == EINTR ) {
                continue;
            }
            int const error = errno;
            SafeZeroMemory( piece, sizeof( piece ) );
            throw ErrnoException( "Unable to read '" + path + "'", error );
        }
        if ( got == 0 ) {
            break;
        }
        contents.insert( contents.end(), piece, piece + got );
    }
    SafeZeroMemory( piece, sizeof( piece ) );
    return contents;
}

void WriteAll( int fd, Range<std::uint8_t const*> bytes, std::string const& path ) {
    std::size_t written = 0;
    while ( written < bytes.size() ) {
        ssize_t const put = ::write( fd, bytes.begin() + written, bytes.size() - written );
        if ( put < 0 ) {
            if ( errno == EINTR ) {
                continue;
            }
            throw ErrnoException( "Unable to write '" + path + "'", errno );
        }
        written += static_cast<std::size_t>( put );
    }
}

// Wipes the message's key field before the message frees it.
class WipedPlainKey {
public:
    ~WipedPlainKey() {
        if ( message.has_key() ) {
            SafeZeroMemory( *message.mutable_key() );
        }
    }

    DataProtectionProto::SymmetricPlainKey message;
};

}  // namespace

std::uint32_t SymmetricKeySerialization::ToSerializedCipher( SymmetricCipher::Cipher cipher ) {
    return static_cast<std::uint32_t>( cipher );
}

SymmetricCipher::Cipher SymmetricKeySerialization::FromSerializedCipher( std::uint32_t cipher ) {
    if ( cipher != static_cast<std::uint32_t>( SymmetricCipher::AES256GCM ) ) {
        throw SymmetricCipher::UnknownSymmetricCipher();
    }
    return SymmetricCipher::AES256GCM;
}

ZeroingData SymmetricKeySerialization::SerializeKey( SymmetricCipher::Cipher cipher,
                                                     SymmetricKey const& key ) {
    KORVEL_ASSERT( !key.GetKey().empty() );
    WipedPlainKey plain;
    plain.message.set_cipher( ToSerializedCipher( cipher ) );
    plain.message.set_key( key.GetKey().data(), key.GetKey().size() );
    ZeroingData bytes( plain.message.ByteSizeLong() );
    plain.message.SerializeToArray( bytes.data(), static_cast<int>( bytes.size() ) );
    return bytes;
}

std::pair<SymmetricCipher::Cipher, std::unique_ptr<SymmetricKey>>
SymmetricKeySerialization::LoadSerializedKey( Range<std::uint8_t const*> bytes ) {
    WipedPlainKey plain;
    // A parse failure is not reported by itself: the field checks decide.
    plain.message.ParseFromArray( bytes.begin(), static_cast<int>( bytes.size() ) );
    if ( !plain.message.has_cipher() || !plain.message.has_key() ) {
        throw InvalidSymmetricKeyBlob();
    }
    std::string const& key = plain.message.key();
    auto const* keyBytes = reinterpret_cast<std::uint8_t const*>( key.data() );
    auto made = std::make_unique<SymmetricKey>(
        Range<std::uint8_t const*>( keyBytes, keyBytes + key.size() ) );
    return { FromSerializedCipher( plain.message.cipher() ), std::move( made ) };
}

std::pair<SymmetricCipher::Cipher, std::unique_ptr<SymmetricKey>>
SymmetricKeySerialization::LoadSerializedKey( std::string const& bytes ) {
    auto const* begin = reinterpret_cast<std::uint8_t const*>( bytes.data() );
    return LoadSerializedKey( Range<std::uint8_t const*>( begin, begin + bytes.size() ) );
}

void CurrentUserKeyEncryptionKey::SetCustomKeyPath( std::string const& path ) {
    std::lock_guard<std::mutex> guard( g_customKeyPathMutex );
    g_customKeyPath = path;
}

std::string CurrentUserKeyEncryptionKey::GetKeyFilePath() {
    {
        std::lock_guard<std::mutex> guard( g_customKeyPathMutex );
        if ( !g_customKeyPath.empty() ) {
            return g_customKeyPath;
        }
    }
    std::string const home = GetHomeDir();
    if ( home.empty() ) {
        // Joined with nothing, the name would land in whatever the working folder is.
        throw UnsafeKeyFile( "The home folder is empty, so the key file has no safe path" );
    }
    return ( boost::filesystem::path( home ) / KEY_FILE_NAME ).string();
}

void CurrentUserKeyEncryptionKey::Init() {
    std::string const path = GetKeyFilePath();
    boost::filesystem::path const parent = boost::filesystem::path( path ).parent_path();
    if ( !parent.empty() ) {
        boost::filesystem::create_directories( parent );
    }
    // O_EXCL with O_NOFOLLOW: a file or link planted at the path is never opened or followed.
    int const fd =
        ::open( path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600 );
    if ( fd < 0 ) {
        int const error = errno;
        if ( error != EEXIST ) {
            throw ErrnoException( "Unable to create '" + path + "'", error );
        }

        struct stat status {};

        if ( ::lstat( path.c_str(), &status ) != 0 ) {
            throw ErrnoException( "Unable to examine '" + path + "'", errno );
        }
        if ( S_ISLNK( status.st_mode ) ) {
            throw UnsafeKeyFile( "The key file '" + path + "' is a symbolic link" );
        }
        if ( S_ISDIR( status.st_mode ) ) {
            return;  // cannot become the key; reading it fails later with a clear log line
        }
        CheckOwnershipAndMode( status, path );
        return;
    }
    FileDescriptor file( fd );
    try {
        SymmetricKey const key = SymmetricKey::NewRandomKey( SymmetricCipher::AES256GCM );
        ZeroingData const bytes =
            SymmetricKeySerialization::SerializeKey( SymmetricCipher::AES256GCM, key );
        WriteAll( file.Get(), AllAsArray( bytes ), path );
        if ( ::fsync( file.Get() ) != 0 ) {
            throw ErrnoException( "Unable to write '" + path + "'", errno );
        }
    } catch ( ... ) {
        // A partial key would make every later blob unreadable; the next start makes a new one.
        ::unlink( path.c_str() );
        throw;
    }
    if ( ::fchmod( file.Get(), 0600 ) != 0 ) {
        Logger<0, LogName::General> log( 0 );
        log << "Unable to set permissions on current user encryption key file: " << path
            << ". Please restrict permissions to current user only.";
    }
}

CurrentUserKeyEncryptionKey::CurrentUserKeyEncryptionKey() {
    std::string path;
    ZeroingData contents;
    try {
        path = GetKeyFilePath();
        contents = ReadKeyFile( path );
    } catch ( ... ) {
        Logger<0, LogName::General> log( 0 );
        log << "Unable to read encryption key from file '" << path
            << "': " << WhatOfCaughtException();
        throw UninitializedKey();
    }
    auto loaded = SymmetricKeySerialization::LoadSerializedKey( AllAsArray( contents ) );
    m_cipher = loaded.first;
    m_key = std::move( loaded.second );
}
