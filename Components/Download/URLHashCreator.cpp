// URLHashCreator.cpp - truncated SHA-512 digests of URLs and their hexadecimal text.

#include "Download/URLHashCreator.h"

#include <cstdint>
#include <memory>

#include "Cryptosystem/Authentication.h"
#include "Foundation/Hex.h"
#include "Protobuf/Crypto.pb.h"
#include "Runtime/Cryptosystem.h"

namespace {

std::unique_ptr<AuthenticationCreator> NewSHA512Creator() {
    return std::unique_ptr<AuthenticationCreator>(
        KorvelCryptosystem()->NewHashCreator( Crypto::SHA512 ) );
}

std::vector<unsigned char> TruncatedDigest( Range<unsigned char const*> data,
                                            std::size_t cut,
                                            std::unique_ptr<AuthenticationCreator>& creator ) {
    if ( data.empty() ) {
        return {};
    }
    if ( !creator ) {
        creator = NewSHA512Creator();
    }
    std::vector<std::uint8_t> buffer( creator->MaximumTokenSize(), 0 );
    std::size_t const size =
        creator
            ->CreateToken( SplitRange<std::uint8_t*>( Range<std::uint8_t*>(
                               buffer.data(), buffer.data() + buffer.size() ) ),
                           data )
            .Fore()
            .size();
    return std::vector<unsigned char>( buffer.begin(),
                                       buffer.begin() + long( size > cut ? size - cut : 0 ) );
}

Range<unsigned char const*> BytesOf( std::string const& text ) {
    auto const* begin = reinterpret_cast<unsigned char const*>( text.data() );
    return Range<unsigned char const*>( begin, begin + text.size() );
}

std::string HexOf( std::vector<unsigned char> const& bytes ) {
    return HexEncode( Range<unsigned char const*>( bytes.data(), bytes.data() + bytes.size() ) );
}

}  // namespace

std::vector<unsigned char> URLHashCreator::CreateSHA504Hash( Range<unsigned char const*> data ) {
    std::unique_ptr<AuthenticationCreator> creator;
    return TruncatedDigest( data, 1, creator );
}

std::vector<unsigned char> URLHashCreator::CreateSHA496Hash( Range<unsigned char const*> data ) {
    std::unique_ptr<AuthenticationCreator> creator;
    return TruncatedDigest( data, 2, creator );
}

std::vector<std::vector<unsigned char>> URLHashCreator::CreateSHA504Hashes(
    std::vector<std::string const*> const& texts ) {
    std::unique_ptr<AuthenticationCreator> creator;
    std::vector<std::vector<unsigned char>> hashes;
    hashes.reserve( texts.size() );
    for ( std::string const* text : texts ) {
        hashes.push_back( TruncatedDigest( BytesOf( *text ), 1, creator ) );
    }
    return hashes;
}

std::string URLHashCreator::CreateSHA504HashString( std::string const& text ) {
    return text.empty() ? std::string() : HexOf( CreateSHA504Hash( BytesOf( text ) ) );
}

std::string URLHashCreator::CreateSHA496HashString( std::string const& text ) {
    return text.empty() ? std::string() : HexOf( CreateSHA496Hash( BytesOf( text ) ) );
}
