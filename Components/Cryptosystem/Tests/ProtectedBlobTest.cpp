// ProtectedBlobTest.cpp - protected blobs and the user's key-encryption key file.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Cryptosystem/CurrentUserKeyEncryptionKey.h"
#include "Cryptosystem/DataProtectionSerialization.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLSymmetricCipher.h"
#include "Foundation/Base64.h"
#include "Foundation/InStream.h"
#include "Foundation/TempFiles.h"
#include "Protobuf/DataProtection.pb.h"
#include "Runtime/Cryptosystem.h"
#include "TestSupport/CapturedLog.h"

namespace {

namespace fs = boost::filesystem;

std::string ReadFile( std::string const& path ) {
    std::ifstream in( path, std::ios::binary );
    return std::string( std::istreambuf_iterator<char>( in ), {} );
}

void WriteFile( std::string const& path, std::string const& content, mode_t mode = 0600 ) {
    std::ofstream( path, std::ios::binary | std::ios::trunc ) << content;
    ::chmod( path.c_str(), mode );
}

std::string Blob( google::protobuf::MessageLite const& message ) {
    std::string const bytes = message.SerializeAsString();
    return Base64Encode( Range<unsigned char const*>(
        reinterpret_cast<unsigned char const*>( bytes.data() ),
        reinterpret_cast<unsigned char const*>( bytes.data() ) + bytes.size() ) );
}

// The messages inside a blob.
struct Opened {
    DataProtectionProto::ProtectedData outer;
    DataProtectionProto::EncryptedDataWithKey inner;
};

Opened Open( std::string const& blob ) {
    std::vector<unsigned char> const bytes = Base64Decode( blob );
    Opened opened;
    EXPECT_TRUE( opened.outer.ParseFromArray( bytes.data(), static_cast<int>( bytes.size() ) ) );
    EXPECT_TRUE( opened.inner.ParseFromString( opened.outer.data() ) );
    return opened;
}

std::string Reseal( Opened const& opened ) {
    DataProtectionProto::ProtectedData outer = opened.outer;
    outer.set_data( opened.inner.SerializeAsString() );
    return Blob( outer );
}

std::string Text( ProtectedString const& value ) {
    return std::string( value.GetUnsafeString().c_str(), value.GetUnsafeString().size() );
}

class ProtectedBlobTest : public ::testing::Test {
protected:
    ProtectedBlobTest()
        : m_previous( InstallKorvelCryptosystem( &m_cryptosystem ) ),
          m_folder( std::make_unique<ScopedTempDir>() ) {
        if ( char const* home = std::getenv( "HOME" ) ) {
            m_home = home;
        }
        CurrentUserKeyEncryptionKey::SetCustomKeyPath( KeyPath() );
    }

    ~ProtectedBlobTest() override {
        CurrentUserKeyEncryptionKey::SetCustomKeyPath( "" );
        if ( m_home ) {
            ::setenv( "HOME", m_home->c_str(), 1 );
        }
        m_folder.reset();
        InstallKorvelCryptosystem( m_previous );
    }

    std::string Folder() const { return m_folder->GetPath().string(); }

    std::string KeyPath() const { return Folder() + "/keys/user.key"; }

    std::string MakeBlob( std::string text ) {
        return DataProtectionSerialization::MakeSerializedBlob( text );
    }

private:
    OpenSSLCryptosystem m_cryptosystem;
    Cryptosystem* m_previous;
    std::unique_ptr<ScopedTempDir> m_folder;
    std::optional<std::string> m_home;
};

TEST_F( ProtectedBlobTest, BlobsRoundTripAndHoldOnlySealedKeys ) {
    CurrentUserKeyEncryptionKey::Init();
    std::string text = "topsecret";
    std::string const blob = DataProtectionSerialization::MakeSerializedBlob( text );
    EXPECT_EQ( std::string( 9, '\0' ), text );
    EXPECT_EQ( 0u, blob.rfind( "CAMS", 0 ) );
    EXPECT_EQ( std::string::npos, blob.find_first_of( " \r\n" ) );
    EXPECT_EQ( "topsecret",
               Text( DataProtectionSerialization::LoadSerializedBlobAsString( blob ) ) );
    EXPECT_EQ( "topsecret", Text( DataProtectionSerialization::LoadSerializedBlobAsString(
                                "\n  " + blob + " \r\n\t" ) ) );
    EXPECT_NE( blob, MakeBlob( "topsecret" ) );

    // All four fields of both records, the data key only sealed under the key-encryption key.
    Opened const opened = Open( blob );
    EXPECT_EQ( 3u, opened.outer.type() );
    for ( auto const* record : { &opened.inner.key_encrypted(), &opened.inner.data() } ) {
        EXPECT_TRUE( record->has_cipher() );
        EXPECT_EQ( 0u, record->cipher() );
        EXPECT_EQ( 12u, record->iv().size() );
        EXPECT_EQ( 16u, record->tag().size() );
    }
    EXPECT_EQ( 32u, opened.inner.key_encrypted().encrypted().size() );
    EXPECT_EQ( 9u, opened.inner.data().encrypted().size() );

    std::uint8_t bytes[] = { 'a', 'b' };
    std::string const fromBytes =
        DataProtectionSerialization::MakeSerializedBlob( Range<std::uint8_t*>( bytes, bytes + 2 ) );
    EXPECT_EQ( 0, bytes[0] | bytes[1] );
    ProtectedData const loaded = DataProtectionSerialization::LoadSerializedBlob( fromBytes );
    EXPECT_EQ( ( ZeroingData{ 'a', 'b' } ), loaded.GetUnsafeData() );
    EXPECT_EQ( "ab", Text( DataProtectionSerialization::LoadSerializedBlobAsString(
                         DataProtectionSerialization::MakeSerializedBlob( loaded ) ) ) );

    // An empty secret has no protected form to store.
    EXPECT_THROW( DataProtectionSerialization::MakeSerializedBlob( ProtectedString() ),
                  InStream::ReadFailed );
}

TEST_F( ProtectedBlobTest, BlobTypesOtherThanSymmetricAreRefused ) {
    CurrentUserKeyEncryptionKey::Init();
    DataProtectionProto::ProtectedData untyped;
    untyped.set_data( "x" );
    EXPECT_THROW( DataProtectionSerialization::LoadSerializedBlob( Blob( untyped ) ),
                  DataProtection::UnknownDataProtectionType );

    struct {
        unsigned type;
        void ( *check )( std::string const& );
    } const cases[] = {
        { 0,
          []( std::string const& blob ) {
              EXPECT_THROW( DataProtectionSerialization::LoadSerializedBlob( blob ),
                            DataProtection::NoDataProtectionAvailable );
          } },
        { 1,
          []( std::string const& blob ) {
              EXPECT_THROW( DataProtectionSerialization::LoadSerializedBlob( blob ),
                            DataProtection::UnknownDataProtectionType );
          } },
        { 2,
          []( std::string const& blob ) {
              EXPECT_THROW( DataProtectionSerialization::LoadSerializedBlob( blob ),
                            DataProtection::UnknownDataProtectionType );
          } },
        { 4,
          []( std::string const& blob ) {
              EXPECT_THROW( DataProtectionSerialization::LoadSerializedBlob( blob ),
                            DataProtection::InvalidDataProtectionType );
          } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.type );
        DataProtectionProto::ProtectedData typed;
        typed.set_type( c.type );
        typed.set_data( "x" );
        c.check( Blob( typed ) );
    }
}

TEST_F( ProtectedBlobTest, IncompleteOrAlteredRecords ) {
    CurrentUserKeyEncryptionKey::Init();
    Opened const good = Open( MakeBlob( "pw" ) );

    struct {
        char const* what;
        void ( *alter )( DataProtectionProto::EncryptedDataWithKey& );
        char const* text;
    } const missing[] = {
        { "key tag",
          []( DataProtectionProto::EncryptedDataWithKey& m ) {
              m.mutable_key_encrypted()->clear_tag();
          },
          "MissingEncodedData:  Cannot load: missing encrypted key" },
        { "key cipher",
          []( DataProtectionProto::EncryptedDataWithKey& m ) {
              m.mutable_key_encrypted()->clear_cipher();
          },
          "MissingEncodedData:  Cannot load: missing encrypted key" },
        { "key record",
          []( DataProtectionProto::EncryptedDataWithKey& m ) { m.clear_key_encrypted(); },
          "MissingEncodedData:  Cannot load: missing encrypted key" },
        { "data vector",
          []( DataProtectionProto::EncryptedDataWithKey& m ) { m.mutable_data()->set_iv( "" ); },
          "MissingEncodedData:  Cannot load: missing encrypted data" },
        { "data record", []( DataProtectionProto::EncryptedDataWithKey& m ) { m.clear_data(); },
          "MissingEncodedData:  Cannot load: missing encrypted data" },
    };

    for ( auto const& c : missing ) {
        SCOPED_TRACE( c.what );
        Opened altered = good;
        c.alter( altered.inner );
        try {
            DataProtectionSerialization::LoadSerializedBlob( Reseal( altered ) );
            ADD_FAILURE() << "loaded";
        } catch ( SymmetricEncryptionDataTransformer::MissingEncodedData const& refused ) {
            EXPECT_STREQ( c.text, refused.what() );
        }
    }

    // An altered data tag loads (nothing is decrypted yet) but never opens.
    Opened alteredTag = good;
    alteredTag.inner.mutable_data()->mutable_tag()->at( 0 ) ^= 1;
    ProtectedString const sealed =
        DataProtectionSerialization::LoadSerializedBlobAsString( Reseal( alteredTag ) );
    EXPECT_THROW( sealed.GetUnsafeString(), OpenSSLDecryptor::DecryptFinalizeFailed );

    // A sealed key that was tampered with fails at load, where it is opened.
    Opened alteredKey = good;
    alteredKey.inner.mutable_key_encrypted()->mutable_encrypted()->at( 0 ) ^= 1;
    EXPECT_THROW( DataProtectionSerialization::LoadSerializedBlob( Reseal( alteredKey ) ),
                  OpenSSLDecryptor::DecryptFinalizeFailed );
    // So does a truncated tag, refused before it is checked.
    Opened shortTag = good;
    shortTag.inner.mutable_key_encrypted()->mutable_tag()->resize( 4 );
    EXPECT_THROW( DataProtectionSerialization::LoadSerializedBlob( Reseal( shortTag ) ),
                  OpenSSLDecryptor::InvalidAuthenticationTagLength );

    Opened otherCipher = good;
    otherCipher.inner.mutable_data()->set_cipher( 1 );
    EXPECT_THROW( DataProtectionSerialization::LoadSerializedBlob( Reseal( otherCipher ) ),
                  SymmetricCipher::UnknownSymmetricCipher );
}

TEST_F( ProtectedBlobTest, InitMakesThePrivateKeyFileOnce ) {
    CurrentUserKeyEncryptionKey::Init();
    std::string const first = ReadFile( KeyPath() );
    ASSERT_EQ( 36u, first.size() );
    // cipher = 0, then the 32 key bytes as field 2.
    EXPECT_EQ( std::string( "\x08\x00\x12\x20", 4 ), first.substr( 0, 4 ) );

    struct stat status {};

    ASSERT_EQ( 0, ::stat( KeyPath().c_str(), &status ) );
    EXPECT_EQ( 0600u, status.st_mode & 07777 );
    EXPECT_EQ( ::geteuid(), status.st_uid );

    CurrentUserKeyEncryptionKey const key;
    EXPECT_EQ( SymmetricCipher::AES256GCM, key.GetCipher() );
    EXPECT_EQ( first.substr( 4 ),
               std::string( key.GetKey().GetKey().begin(), key.GetKey().GetKey().end() ) );

    CurrentUserKeyEncryptionKey::Init();
    EXPECT_EQ( first, ReadFile( KeyPath() ) );

    // A folder at the path is left alone, and no key can be read from it.
    CurrentUserKeyEncryptionKey::SetCustomKeyPath( Folder() + "/folder" );
    fs::create_directory( Folder() + "/folder" );
    CurrentUserKeyEncryptionKey::Init();
    CapturedLog log;
    EXPECT_THROW( CurrentUserKeyEncryptionKey(), CurrentUserKeyEncryptionKey::UninitializedKey );
}

TEST_F( ProtectedBlobTest, PlantedOrExposedKeyFilesAreRefused ) {
    CurrentUserKeyEncryptionKey::Init();
    std::string const good = ReadFile( KeyPath() );
    std::string const planted = Folder() + "/planted";
    WriteFile( planted, good );

    struct {
        char const* what;
        void ( *plant )( std::string const& path, std::string const& target );
        char const* detail;
        bool needsRoot;
    } const cases[] = {
        { "link to a key",
          []( std::string const& path, std::string const& target ) {
              ASSERT_EQ( 0, ::symlink( target.c_str(), path.c_str() ) );
          },
          "' is a symbolic link", false },
        { "dangling link",
          []( std::string const& path, std::string const& target ) {
              ASSERT_EQ( 0, ::symlink( ( target + ".absent" ).c_str(), path.c_str() ) );
          },
          "' is a symbolic link", false },
        { "readable by others",
          []( std::string const& path, std::string const& target ) {
              WriteFile( path, ReadFile( target ), 0644 );
          },
          "' has permissions beyond owner read and write", false },
        { "executable",
          []( std::string const& path, std::string const& target ) {
              WriteFile( path, ReadFile( target ), 0700 );
          },
          "' has permissions beyond owner read and write", false },
        { "another user's",
          []( std::string const& path, std::string const& target ) {
              WriteFile( path, ReadFile( target ) );
              ASSERT_EQ( 0, ::chown( path.c_str(), 12345, 12345 ) );
          },
          "' is not owned by the current user", true },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        if ( c.needsRoot && ::geteuid() != 0 ) {
            continue;  // only root can give a file away
        }
        std::string const path = Folder() + "/case.key";
        fs::remove( path );
        c.plant( path, planted );
        CurrentUserKeyEncryptionKey::SetCustomKeyPath( path );
        std::string const text = "UnsafeKeyFile:  The key file '" + path + c.detail;
        try {
            CurrentUserKeyEncryptionKey::Init();
            ADD_FAILURE() << "accepted";
        } catch ( CurrentUserKeyEncryptionKey::UnsafeKeyFile const& refused ) {
            EXPECT_EQ( text, refused.what() );
        }
        // Reading refuses it too, with the reason in the log.
        CapturedLog log;
        EXPECT_THROW( CurrentUserKeyEncryptionKey(),
                      CurrentUserKeyEncryptionKey::UninitializedKey );
        EXPECT_TRUE( log.Contains( "Unable to read encryption key from file '" + path + "': " ) );
        EXPECT_FALSE( fs::exists( planted + ".absent" ) );
    }
    EXPECT_EQ( good, ReadFile( planted ) );

    // With no custom path the file lives in HOME; an empty HOME gives no safe path at all.
    CurrentUserKeyEncryptionKey::SetCustomKeyPath( "" );
    ::setenv( "HOME", Folder().c_str(), 1 );
    EXPECT_EQ( Folder() + "/.korvel-user-key-encryption.key",
               CurrentUserKeyEncryptionKey::GetKeyFilePath() );
    ::setenv( "HOME", "", 1 );
    try {
        CurrentUserKeyEncryptionKey::Init();
        ADD_FAILURE() << "made a key file with an empty HOME";
    } catch ( CurrentUserKeyEncryptionKey::UnsafeKeyFile const& refused ) {
        EXPECT_STREQ( "UnsafeKeyFile:  The home folder is empty, so the key file has no safe path",
                      refused.what() );
    }
}

TEST_F( ProtectedBlobTest, ReplacedDeletedOrMalformedKeyFiles ) {
    CurrentUserKeyEncryptionKey::Init();
    std::string const blob = MakeBlob( "pw" );

    fs::remove( KeyPath() );
    CurrentUserKeyEncryptionKey::Init();
    EXPECT_THROW( DataProtectionSerialization::LoadSerializedBlob( blob ),
                  OpenSSLDecryptor::DecryptFinalizeFailed );

    fs::remove( KeyPath() );
    {
        CapturedLog log;
        EXPECT_THROW( DataProtectionSerialization::LoadSerializedBlob( blob ),
                      CurrentUserKeyEncryptionKey::UninitializedKey );
        EXPECT_THROW( MakeBlob( "pw" ), CurrentUserKeyEncryptionKey::UninitializedKey );
        EXPECT_TRUE(
            log.Contains( "Unable to read encryption key from file '" + KeyPath() + "': " ) );
    }

    DataProtectionProto::SymmetricPlainKey keyOnly;
    keyOnly.set_key( std::string( 32, 'k' ) );
    WriteFile( KeyPath(), keyOnly.SerializeAsString() );
    try {
        CurrentUserKeyEncryptionKey();
        ADD_FAILURE() << "a key without its cipher was read";
    } catch ( CurrentUserKeyEncryptionKey::UninitializedKey const& ) {
        ADD_FAILURE() << "the file was readable; its content is what is wrong";
    } catch ( BasicException const& refused ) {
        EXPECT_NE( std::string::npos,
                   std::string( refused.what() ).find( "InvalidSymmetricKeyBlob" ) );
    }

    DataProtectionProto::SymmetricPlainKey otherCipher = keyOnly;
    otherCipher.set_cipher( 1 );
    WriteFile( KeyPath(), otherCipher.SerializeAsString() );
    EXPECT_THROW( CurrentUserKeyEncryptionKey(), SymmetricCipher::UnknownSymmetricCipher );
}

}  // namespace
