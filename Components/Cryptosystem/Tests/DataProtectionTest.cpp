// DataProtectionTest.cpp - secrets kept encrypted in memory: protecting, opening, releasing.

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLSymmetricCipher.h"
#include "Cryptosystem/ProtectedString.h"
#include "Cryptosystem/Tests/WipeRecorder.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Runtime/Cryptosystem.h"

namespace {

using Record = SymmetricEncryptionImpl::EncryptedDataWithPlainKey;

class DataProtectionTest : public ::testing::Test {
protected:
    DataProtectionTest() : m_previous( InstallKorvelCryptosystem( &m_cryptosystem ) ) {}

    ~DataProtectionTest() override { InstallKorvelCryptosystem( m_previous ); }

    static ProtectedString Protect( std::string text ) {
        return ProtectedString( text, DataProtection::GetDefaultProtectorType() );
    }

    static std::string Text( ZeroingBasicString<char> const& text ) {
        return std::string( text.data(), text.size() );
    }

private:
    OpenSSLCryptosystem m_cryptosystem;
    Cryptosystem* m_previous;
};

TEST_F( DataProtectionTest, ProtectingWipesTheSourceAndOpensToTheText ) {
    std::string text = "s3cret";
    ProtectedString secret( text, DataProtection::SymmetricEncryption );
    EXPECT_EQ( std::string( 6, '\0' ), text );
    ZeroingBasicString<char> const& open = secret.GetUnsafeString();
    EXPECT_EQ( 6u, open.size() );
    EXPECT_EQ( "s3cret", Text( open ) );
    EXPECT_EQ( '\0', open.c_str()[6] );
    EXPECT_EQ( 7u, open.GetVector().size() );

    // The protected bytes hold neither the text nor, in the clear, anything but the record.
    ZeroingData const& stored = secret.GetProtectedData().GetProtectedBytes();
    EXPECT_EQ( std::string::npos, std::string( stored.begin(), stored.end() ).find( "s3cret" ) );

    // Released, it opens again from the data it kept.
    secret.ReleaseUnsafeString();
    EXPECT_EQ( "s3cret", Text( secret.GetUnsafeString() ) );
    ProtectedString never = Protect( "x" );
    never.ReleaseUnsafeString();
    EXPECT_EQ( "x", Text( never.GetUnsafeString() ) );

    // Copies carry the data and the opened text.
    ProtectedString copy = secret;
    EXPECT_EQ( "s3cret", Text( copy.GetUnsafeString() ) );
    ProtectedString assigned;
    assigned = never;
    EXPECT_EQ( "x", Text( assigned.GetUnsafeString() ) );

    std::uint8_t bytes[] = { 1, 2, 3 };
    ProtectedData data( Range<std::uint8_t*>( bytes, bytes + 3 ),
                        DataProtection::SymmetricEncryption );
    EXPECT_EQ( 0, bytes[0] | bytes[1] | bytes[2] );
    EXPECT_EQ( ( ZeroingData{ 1, 2, 3 } ), data.GetUnsafeData() );
    data.ReleaseUnsafeData();
    EXPECT_EQ( 3u, data.GetUnsafeDataRange().size() );
}

TEST_F( DataProtectionTest, EmptyAndRepeatedProtections ) {
    ProtectedString empty = Protect( "" );
    EXPECT_TRUE( empty.GetProtectedData().GetProtectedBytes().empty() );
    EXPECT_TRUE( empty.GetUnsafeString().empty() );
    EXPECT_TRUE( ProtectedString().GetUnsafeString().empty() );

    // A new key and vector each time.
    ProtectedString first = Protect( "same" );
    ProtectedString second = Protect( "same" );
    EXPECT_NE( first.GetProtectedData().GetProtectedBytes(),
               second.GetProtectedData().GetProtectedBytes() );
    EXPECT_EQ( Text( first.GetUnsafeString() ), Text( second.GetUnsafeString() ) );
}

TEST_F( DataProtectionTest, ProtectorTypes ) {
    EXPECT_EQ( DataProtection::SymmetricEncryption, DataProtection::GetDefaultProtectorType() );
    EXPECT_NE( nullptr, dynamic_cast<SymmetricEncryptionDataProtector*>(
                            DataProtection::CreateDataProtector().get() ) );
    EXPECT_THROW( DataProtection::CreateDataProtector( DataProtection::NoProtection ),
                  DataProtection::NoDataProtectionAvailable );
    for ( unsigned type : { 1u, 2u, 7u } ) {
        SCOPED_TRACE( type );
        EXPECT_THROW( DataProtection::CreateDataProtector(
                          static_cast<DataProtection::ProtectorType>( type ) ),
                      DataProtection::UnknownDataProtectionType );
    }
    std::string text = "kept";
    EXPECT_THROW( ProtectedString( text, DataProtection::NoProtection ),
                  DataProtection::NoDataProtectionAvailable );
    EXPECT_EQ( "kept", text );  // nothing was protected, so nothing was wiped
}

TEST_F( DataProtectionTest, AlteredProtectedBytesNeverOpen ) {
    ProtectedData original( ZeroingData{ 'p', 'w' }, DataProtection::SymmetricEncryption );
    Record record;
    SymmetricEncryptionImpl::LoadInternal( AllAsArray( original.GetProtectedBytes() ), record );
    record.encrypted[0] ^= 1;
    ZeroingData const altered = SymmetricEncryptionImpl::SerializeInternal( record );
    ProtectedData sealed( original.GetProtector(), DataProtection::SymmetricEncryption,
                          AllAsArray( altered ) );
    // Each attempt decrypts again and fails again: no unverified plain text is handed out.
    for ( int attempt = 0; attempt < 2; ++attempt ) {
        EXPECT_THROW( sealed.GetUnsafeData(), OpenSSLDecryptor::DecryptFinalizeFailed );
    }
    ProtectedString sealedString( sealed );
    EXPECT_THROW( sealedString.GetUnsafeString(), OpenSSLDecryptor::DecryptFinalizeFailed );

    Record unknownCipher = record;
    unknownCipher.cipher = 1;
    ZeroingData const unknown = SymmetricEncryptionImpl::SerializeInternal( unknownCipher );
    EXPECT_THROW( SymmetricEncryptionImpl::LoadInternal( AllAsArray( unknown ), record ),
                  SymmetricCipher::UnknownSymmetricCipher );
    EXPECT_THROW( SymmetricEncryptionImpl::LoadInternal( Range<std::uint8_t const*>(), record ),
                  InStream::ReadFailed );
}

TEST_F( DataProtectionTest, ByteListTextForm ) {
    std::ostringstream text;
    {
        OutStreamToOStream out( text, MakeStreamVersion( 2017, 5, 25 ),
                                OutStreamToOStream::OmitVersion() );
        WriteFormatted( out, MultiLineData(), std::vector<std::uint8_t>{ 1, 255 } );
    }
    EXPECT_EQ( std::string( 19, ' ' ) + "2 { \n  1 \n255 \n} \n", text.str() );

    struct {
        char const* body;
        bool readable;
    } const cases[] = {
        { "                   2 { \n  1 \n255 \n} \n", true },
        { "                   0 { \n} \n", true },
        { "                   1 { \n256 \n} \n", false },  // above a byte
        { "                   3 { \n  1 \n} \n", false },  // fewer bytes than counted
        { "99999999999999999999 { \n  1 \n", false },      // a count is never trusted for room
        { "                   1 {\n  1 \n} \n", false },   // the literal's blank is missing
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.body );
        std::istringstream in( c.body );

        // A stream without a version line, read as the fragment it is.
        class Fragment : public InStream {
        public:
            explicit Fragment( std::istream& is ) : m_is( is ) {}

            void Read( Range<char*> s ) override {
                if ( !m_is.read( s.begin(), static_cast<std::streamsize>( s.size() ) ) ) {
                    throw ReadFailed();
                }
            }

        private:
            std::istream& m_is;
        } fragment( in );

        ZeroingData bytes;
        if ( c.readable ) {
            ReadFormatted( fragment, MultiLineData(), bytes );
        } else {
            EXPECT_ANY_THROW( ReadFormatted( fragment, MultiLineData(), bytes ) );
        }
    }

    // The record: key, vector, cipher in ten columns, cipher text and tag, after the version line.
    Record record;
    record.key = ZeroingData( 32, 7 );
    record.iv = std::vector<std::uint8_t>( 12, 8 );
    record.encrypted = { 9 };
    record.tag = std::vector<std::uint8_t>( 16, 10 );
    ZeroingData const serialized = SymmetricEncryptionImpl::SerializeInternal( record );
    std::string const written( serialized.begin(), serialized.end() );
    EXPECT_NE( std::string::npos, written.find( "\n} \n" + std::string( 9, ' ' ) + "0 " +
                                                std::string( 19, ' ' ) + "1 { \n  9 \n} \n" ) );
    Record read;
    SymmetricEncryptionImpl::LoadInternal( AllAsArray( serialized ), read );
    EXPECT_EQ( record.key, read.key );
    EXPECT_EQ( record.iv, read.iv );
    EXPECT_EQ( record.encrypted, read.encrypted );
    EXPECT_EQ( record.tag, read.tag );
}

TEST_F( DataProtectionTest, OpenedTextIsWipedOnReleaseAndDestruction ) {
    WipeRecorder wipes;
    {
        ProtectedString secret = Protect( "hunter2" );  // short enough for a string's own buffer
        secret.GetUnsafeString();
        wipes.Clear();
        secret.ReleaseUnsafeString();
        EXPECT_TRUE( wipes.SomeBlockStartsWith( "hunter2" ) );
        wipes.Clear();
    }
    // The decrypted bytes kept inside the data go with it.
    EXPECT_TRUE( wipes.SomeBlockStartsWith( "hunter2" ) );
}

TEST_F( DataProtectionTest, SeveralThreadsMayOpenOneValue ) {
    ProtectedString const shared = Protect( "shared secret" );
    std::vector<std::thread> threads;
    std::vector<int> seen( 8, 0 );
    for ( std::size_t i = 0; i < seen.size(); ++i ) {
        threads.emplace_back( [&shared, &seen, i] {
            for ( int round = 0; round < 50; ++round ) {
                seen[i] += Text( shared.GetUnsafeString() ) == "shared secret" ? 1 : 0;
            }
        } );
    }
    for ( std::thread& thread : threads ) {
        thread.join();
    }
    EXPECT_EQ( std::vector<int>( 8, 50 ), seen );
}

}  // namespace
