// FileSignatures.cpp - file hashes, signature files and signed content.

#include "Cryptosystem/FileSignatures.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/Hex.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"

namespace {

constexpr std::size_t kPieceSize = 65535;
constexpr std::size_t kTrailerReach = 4096;
constexpr char const* kMarker = "<!--hash=";
constexpr std::size_t kMarkerLength = 9;
constexpr std::size_t kHashLength = 128;
constexpr std::size_t kSignatureStart = kMarkerLength + kHashLength + 11;

ConstOctetRange Octets( std::vector<std::uint8_t> const& bytes ) {
    return ConstOctetRange( bytes.data(), bytes.data() + bytes.size() );
}

std::string FinalHex( AuthenticationCreator& creator ) {
    std::vector<std::uint8_t> digest( creator.MaximumTokenSize() );
    creator.GetFinalToken( Range<std::uint8_t*>( digest.data(), digest.data() + digest.size() ) );
    std::string text = MakeHexString( Octets( digest ) );
    std::transform( text.begin(), text.end(), text.begin(),
                    []( unsigned char c ) { return static_cast<char>( std::tolower( c ) ); } );
    return text;
}

// Pairs of upper-case hexadecimal digits; any other character counts as 0 and an odd last
// character is ignored.
std::vector<std::uint8_t> ReadUpperCaseHex( std::string const& text ) {
    auto digit = []( char c ) -> std::uint8_t {
        if ( c >= '0' && c <= '9' ) {
            return static_cast<std::uint8_t>( c - '0' );
        }
        if ( c >= 'A' && c <= 'F' ) {
            return static_cast<std::uint8_t>( c - 'A' + 10 );
        }
        return 0;
    };
    std::vector<std::uint8_t> bytes( text.size() / 2 );
    for ( std::size_t i = 0; i < bytes.size(); ++i ) {
        bytes[i] =
            static_cast<std::uint8_t>( digit( text[2 * i] ) << 4 | digit( text[2 * i + 1] ) );
    }
    return bytes;
}

ContentVerification CheckTrailer( PublicKey const& key,
                                  std::string const& trailer,
                                  std::string const& hash ) {
    std::string const stated = trailer.substr( kMarkerLength, kHashLength );
    if ( !EqualIgnoringCase( stated, hash ) ) {
        return { false, "Hash Does Not Match" };
    }
    if ( trailer.size() < kSignatureStart ) {
        throw std::out_of_range( "signed content trailer too short" );
    }
    std::string const signatureText =
        trailer.size() < kSignatureStart + 3
            ? std::string()
            : trailer.substr( kSignatureStart, trailer.size() - 3 - kSignatureStart );
    try {
        std::vector<std::uint8_t> signature = ReadUpperCaseHex( signatureText );
        Owned<AuthenticationVerifier*> verifier( key.NewVerifier( GetFileSignerHash() ) );
        verifier->Verify( Octets( signature ), AsOctets( hash ) );
    } catch ( ... ) {
        return { false, "Failed To Verify Signature." };
    }
    return { true, "Signature Verified." };
}

std::string LowerHex( Range<std::uint8_t const*> bytes ) {
    std::string text = MakeHexString( bytes );
    std::transform( text.begin(), text.end(), text.begin(),
                    []( unsigned char c ) { return static_cast<char>( std::tolower( c ) ); } );
    return text;
}

void ValidateAgainstHash( std::string const& hash,
                          std::string const& signaturePath,
                          PublicKey const& key ) {
    std::ifstream in( signaturePath, std::ios::binary );
    std::string hashLine;
    std::getline( in, hashLine );
    if ( !EqualIgnoringCase( hashLine, hash ) ) {
        throw DLLValidationFailure();
    }
    std::string lengthLine;
    std::getline( in, lengthLine );
    auto length = boost::lexical_cast<std::uint32_t>( lengthLine );
    // No signature the system makes is longer; a larger count is a damaged or foreign file.
    if ( length > kMaximumFileSignatureLength ) {
        throw DLLValidationFailure();
    }
    // Bytes missing at the end of the file read as 0xFF, so a short file fails verification.
    std::vector<std::uint8_t> signature( length, 0xFF );
    in.read( reinterpret_cast<char*>( signature.data() ), static_cast<std::streamsize>( length ) );
    in.close();
    Owned<AuthenticationVerifier*> verifier( key.NewVerifier( GetFileSignerHash() ) );
    verifier->Verify( Octets( signature ), AsOctets( hashLine ) );
}

}  // namespace

std::string GetFileHash( Crypto::HashAlgorithm algorithm,
                         Cryptosystem const& cryptosystem,
                         std::string const& path,
                         unsigned long size ) {
    std::ifstream file;
    file.exceptions( std::ios::failbit | std::ios::badbit );
    try {
        file.open( path, std::ios::binary );
    } catch ( ... ) {
        throw DetailedException( "Unable to open file with path " + path + " - " +
                                 WhatOfCaughtException() );
    }
    if ( size == 0 ) {
        size = static_cast<unsigned long>( boost::filesystem::file_size( path ) );
    }
    Owned<AuthenticationCreator*> creator( cryptosystem.NewHashCreator( algorithm ) );
    std::vector<std::uint8_t> buffer( kPieceSize );
    while ( size > 0 ) {
        std::size_t piece = std::min<unsigned long>( size, kPieceSize );
        file.read( reinterpret_cast<char*>( buffer.data() ),
                   static_cast<std::streamsize>( piece ) );
        creator->UpdateToken( ConstOctetRange( buffer.data(), buffer.data() + piece ) );
        size -= piece;
    }
    return FinalHex( *creator );
}

std::string GetFileHash( Crypto::HashAlgorithm algorithm,
                         Cryptosystem const& cryptosystem,
                         int fileDescriptor,
                         unsigned long size ) {
    if ( size == 0 ) {
        struct stat status;
        if ( fstat( fileDescriptor, &status ) != 0 ) {
            throw ErrnoException( "Unable to read size of file", errno );
        }
        size = static_cast<unsigned long>( status.st_size );
    }
    Owned<AuthenticationCreator*> creator( cryptosystem.NewHashCreator( algorithm ) );
    std::vector<std::uint8_t> buffer( kPieceSize );
    off_t offset = 0;
    while ( size > 0 ) {
        std::size_t want = std::min<unsigned long>( size, kPieceSize );
        ssize_t got = pread( fileDescriptor, buffer.data(), want, offset );
        if ( got < 0 && errno == EINTR ) {
            continue;
        }
        if ( got < 0 ) {
            throw ErrnoException( "Unable to read file", errno );
        }
        if ( got == 0 ) {
            throw DetailedException( "Unable to read file: it ended early" );
        }
        creator->UpdateToken( ConstOctetRange( buffer.data(), buffer.data() + got ) );
        size -= static_cast<unsigned long>( got );
        offset += got;
    }
    return FinalHex( *creator );
}

std::string GetFileSHA512( Cryptosystem const& cryptosystem,
                           std::string const& path,
                           unsigned long size ) {
    return GetFileHash( GetFileSignerHash(), cryptosystem, path, size );
}

std::vector<std::uint8_t> GetSignature( Cryptosystem const&,
                                        std::string const& data,
                                        PrivateKey const* key ) {
    Owned<AuthenticationCreator*> signer( key->NewSigner( GetFileSignerHash() ) );
    std::vector<std::uint8_t> buffer( signer->MaximumTokenSize() );
    SplitRange<std::uint8_t*> out =
        signer->CreateToken( SplitRange<std::uint8_t*>( Range<std::uint8_t*>(
                                 buffer.data(), buffer.data() + buffer.size() ) ),
                             AsOctets( data ) );
    buffer.resize( out.Fore().size() );
    return buffer;
}

void WriteSignatureFile( Cryptosystem const& cryptosystem,
                         std::string const& filePath,
                         std::string const& signaturePath,
                         PrivateKey const& key ) {
    std::string const hash = GetFileHash( GetFileSignerHash(), cryptosystem, filePath, 0 );
    std::vector<std::uint8_t> signature = GetSignature( cryptosystem, hash, &key );
    std::ofstream out;
    out.exceptions( std::ios::failbit | std::ios::badbit );
    out.open( signaturePath, std::ios::binary | std::ios::trunc );
    out << hash << "\n" << signature.size() << "\n";
    out.write( reinterpret_cast<char const*>( signature.data() ),
               static_cast<std::streamsize>( signature.size() ) );
    out.close();
}

void ValidateSignature( Cryptosystem const& cryptosystem,
                        std::string const& filePath,
                        std::string const& signaturePath,
                        PublicKey const& key ) {
    ValidateAgainstHash( GetFileHash( GetFileSignerHash(), cryptosystem, filePath, 0 ),
                         signaturePath, key );
}

void ValidateSignature( Cryptosystem const& cryptosystem,
                        int fileDescriptor,
                        std::string const& signaturePath,
                        PublicKey const& key ) {
    ValidateAgainstHash( GetFileHash( GetFileSignerHash(), cryptosystem, fileDescriptor, 0 ),
                         signaturePath, key );
}

ContentVerification VerifyContentWithKey( PublicKey const& key, std::string const& path ) {
    std::string const tail =
        FileSectionToString( path, -static_cast<long>( kTrailerReach ), kTrailerReach );
    std::size_t marker = tail.rfind( kMarker );
    if ( marker == std::string::npos ) {
        return { false, "Signature Not Found" };
    }
    std::string const trailer = tail.substr( marker );
    auto fileSize = static_cast<unsigned long>( boost::filesystem::file_size( path ) );
    unsigned long contentLength = fileSize < trailer.size() ? 0 : fileSize - trailer.size();
    std::string const hash = GetFileSHA512( *KorvelCryptosystem(), path, contentLength );
    return CheckTrailer( key, trailer, hash );
}

ContentVerification VerifyContentWithKey( PublicKey const& key,
                                          Range<std::uint8_t const*> content ) {
    if ( content.empty() ) {
        return { false, "Signature Not Found" };
    }
    std::size_t reach = std::min( content.size(), kTrailerReach );
    std::string const tail( content.end() - reach, content.end() );
    std::size_t marker = tail.rfind( kMarker );
    if ( marker == std::string::npos ) {
        return { false, "Signature Not Found" };
    }
    std::string const trailer = tail.substr( marker );
    ConstOctetRange before( content.begin(), content.end() - trailer.size() );
    Owned<AuthenticationCreator*> creator(
        KorvelCryptosystem()->NewHashCreator( GetFileSignerHash() ) );
    std::vector<std::uint8_t> digest( creator->MaximumTokenSize() );
    creator->CreateToken( SplitRange<std::uint8_t*>( Range<std::uint8_t*>(
                              digest.data(), digest.data() + digest.size() ) ),
                          before );
    return CheckTrailer( key, trailer, LowerHex( Octets( digest ) ) );
}
