// DataProtection.cpp - the symmetric data protector and the text form of its record.

#include "Cryptosystem/DataProtection.h"

#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>

#include "Cryptosystem/Encryptor.h"
#include "Cryptosystem/SymmetricKey.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/StreamVersion.h"
#include "Runtime/Cryptosystem.h"

namespace {

// The record's text holds the plain data key, so it is written into zeroing storage and read in
// place, never through an ordinary string buffer.
class ZeroingWriteBuffer : public std::streambuf {
public:
    explicit ZeroingWriteBuffer( ZeroingData& target ) : m_target( target ) {}

protected:
    int_type overflow( int_type c ) override {
        if ( !traits_type::eq_int_type( c, traits_type::eof() ) ) {
            m_target.push_back( static_cast<std::uint8_t>( c ) );
        }
        return traits_type::not_eof( c );
    }

    std::streamsize xsputn( char const* s, std::streamsize n ) override {
        m_target.insert( m_target.end(), s, s + n );
        return n;
    }

private:
    ZeroingData& m_target;
};

class RangeReadBuffer : public std::streambuf {
public:
    explicit RangeReadBuffer( Range<std::uint8_t const*> bytes ) {
        // The get area is only read; streambuf's interface wants mutable pointers.
        char* begin = const_cast<char*>( reinterpret_cast<char const*>( bytes.begin() ) );
        setg( begin, begin, begin + bytes.size() );
    }
};

StreamVersion RecordStreamVersion() {
    static StreamVersion const version = MakeStreamVersion( 2017, 5, 25 );
    return version;
}

constexpr UnsignedDecimal CIPHER_FORMAT = { 10 };

}  // namespace

namespace DataProtection {

std::shared_ptr<DataProtector> CreateDataProtector( ProtectorType type ) {
    switch ( type ) {
    case NoProtection:
        throw NoDataProtectionAvailable();
    case SymmetricEncryption:
        return std::make_shared<SymmetricEncryptionDataProtector>();
    }
    throw UnknownDataProtectionType();
}

std::shared_ptr<DataProtector> CreateDataProtector() {
    return CreateDataProtector( GetDefaultProtectorType() );
}

}  // namespace DataProtection

ZeroingData SymmetricEncryptionDataProtector::Protect( Range<std::uint8_t const*> plain ) const {
    SymmetricKey key = SymmetricKey::NewRandomKey( SymmetricCipher::AES256GCM );
    SymmetricEncryptionImpl::EncryptedDataWithPlainKey record;
    SymmetricEncryptionImpl::Encrypt( plain, key, SymmetricCipher::AES256GCM, record );
    SymmetricEncryptionImpl::SetPlainKey( record, key );
    return SymmetricEncryptionImpl::SerializeInternal( record );
}

void SymmetricEncryptionDataProtector::Recover( Range<std::uint8_t const*> protectedBytes,
                                                ZeroingData& plain ) const {
    SymmetricEncryptionImpl::EncryptedDataWithPlainKey record;
    SymmetricEncryptionImpl::LoadInternal( protectedBytes, record );
    SymmetricKey key( AllAsArray( record.key ), AllAsArray( record.iv ) );
    SymmetricEncryptionImpl::Decrypt( record, key, plain );
}

void SymmetricEncryptionImpl::Encrypt( Range<std::uint8_t const*> plain,
                                       SymmetricKey& key,
                                       SymmetricCipher::Cipher cipher,
                                       EncryptedDataWithPlainKey& dest ) {
    std::unique_ptr<Encryptor> encryptor( KorvelCryptosystem()->NewEncryptor() );
    encryptor->InitSymmetric( key, cipher );
    dest.encrypted = encryptor->Update( plain ).GetData();
    EncryptedData const& final = encryptor->Finalize();
    dest.encrypted.insert( dest.encrypted.end(), final.GetData().begin(), final.GetData().end() );
    dest.tag = final.GetTag();
    dest.cipher = cipher;
    dest.iv = key.GetIV();
    KORVEL_ASSERT( !dest.encrypted.empty() );
    KORVEL_ASSERT( !dest.tag.empty() );
}

void SymmetricEncryptionImpl::Decrypt( EncryptedDataWithPlainKey const& record,
                                       SymmetricKey const& key,
                                       ZeroingData& dest ) {
    dest.clear();
    std::unique_ptr<Decryptor> decryptor( KorvelCryptosystem()->NewDecryptor() );
    decryptor->InitSymmetric( key, static_cast<SymmetricCipher::Cipher>( record.cipher ) );
    ZeroingData const& part = decryptor->Update( AllAsArray( record.encrypted ) );
    dest.insert( dest.end(), part.begin(), part.end() );
    ZeroingData const& final = decryptor->Finalize( AllAsArray( record.tag ) );
    dest.insert( dest.end(), final.begin(), final.end() );
    KORVEL_ASSERT( !dest.empty() );
}

void SymmetricEncryptionImpl::SetPlainKey( EncryptedDataWithPlainKey& record,
                                           Range<std::uint8_t const*> key ) {
    record.key = NewZeroingData( key );
}

void SymmetricEncryptionImpl::SetPlainKey( EncryptedDataWithPlainKey& record, SymmetricKey& key ) {
    record.key = key.GetKey();
}

ZeroingData SymmetricEncryptionImpl::SerializeInternal( EncryptedDataWithPlainKey& record ) {
    ZeroingData bytes;
    ZeroingWriteBuffer buffer( bytes );
    std::ostream stream( &buffer );
    OutStreamToOStream out( stream, RecordStreamVersion() );
    out << record;
    return bytes;
}

void SymmetricEncryptionImpl::LoadInternal( Range<std::uint8_t const*> bytes,
                                            EncryptedDataWithPlainKey& record ) {
    RangeReadBuffer buffer( bytes );
    std::istream stream( &buffer );
    InStreamFromIStream in( stream );
    in >> record;
}

OutStream& operator<<( OutStream& out,
                       SymmetricEncryptionImpl::EncryptedDataWithPlainKey& record ) {
    WriteFormatted( out, MultiLineData(), AllAsArray( record.key ) );
    WriteFormatted( out, MultiLineData(), record.iv );
    WriteFormattedUIntMax( out, CIPHER_FORMAT, record.cipher );
    WriteFormatted( out, MultiLineData(), record.encrypted );
    WriteFormatted( out, MultiLineData(), record.tag );
    return out;
}

InStream& operator>>( InStream& in, SymmetricEncryptionImpl::EncryptedDataWithPlainKey& record ) {
    ReadFormatted( in, MultiLineData(), record.key );
    ReadFormatted( in, MultiLineData(), record.iv );
    record.cipher =
        static_cast<std::uint32_t>( ReadFormattedUIntMax( in, CIPHER_FORMAT, 4294967295u ) );
    ReadFormatted( in, MultiLineData(), record.encrypted );
    ReadFormatted( in, MultiLineData(), record.tag );
    if ( record.cipher != SymmetricCipher::AES256GCM ) {
        throw SymmetricCipher::UnknownSymmetricCipher();
    }
    return in;
}
