// FetchAuthentication.cpp - the client credentials a fetch of one source presents.

#include "Download/FetchAuthentication.h"

#include <algorithm>

#include "Cryptosystem/SSLIdentity.h"
#include "Foundation/Assertions.h"
#include "Foundation/Base64.h"

UserAndPass::UserAndPass( std::string const& user, ProtectedString const& password )
    : user( user ), password( password ) {}

ClientCertificateAuth::ClientCertificateAuth( SSLIdentity const& identity )
    : identity( identity.NewClone() ) {}

ClientAuthentication::ClientAuthentication( UserAndPass const& credentials )
    : kind( kUserAndPass ), userAndPass( credentials ) {}

ClientAuthentication::ClientAuthentication( ClientCertificateAuth const& credentials )
    : kind( kClientCertificate ), certificateAuth( credentials ) {}

ZeroingBasicString<char> MakeBasicAuth( UserAndPass const& credentials ) {
    static constexpr char kPrefix[] = "Basic ";
    std::size_t const prefixSize = sizeof( kPrefix ) - 1;
    // A copy of its own, so the caller's protected password is not left opened.
    ProtectedString const password( credentials.password );
    ZeroingBasicString<char> const& plain = password.GetUnsafeString();
    std::size_t const joinedSize = credentials.user.size() + 1 + plain.size();
    // Padded with zero bytes to whole groups: the encoder then encodes straight from this buffer
    // into the value and never keeps a partial group of the secret inside itself.
    ZeroingData joined;
    joined.reserve( ( joinedSize + 2 ) / 3 * 3 );
    joined.insert( joined.end(), credentials.user.begin(), credentials.user.end() );
    joined.push_back( ':' );
    joined.insert( joined.end(), plain.begin(), plain.end() );
    joined.resize( ( joinedSize + 2 ) / 3 * 3, 0 );

    ZeroingData value( prefixSize + joined.size() / 3 * 4 );
    std::copy( kPrefix, kPrefix + prefixSize, value.begin() );
    Base64Encoder encoder;
    std::pair<std::size_t, std::size_t> const done = encoder.Filter(
        Range<unsigned char const*>( joined.data(), joined.data() + joined.size() ),
        Range<unsigned char*>( value.data() + prefixSize, value.data() + value.size() ) );
    KORVEL_ASSERT( done.first == joined.size() );
    KORVEL_ASSERT( prefixSize + done.second == value.size() );
    // The characters that encode only the padding become '='.
    for ( std::size_t pad = joined.size() - joinedSize; pad > 0; --pad ) {
        value[value.size() - pad] = '=';
    }
    return ZeroingBasicString<char>( reinterpret_cast<char const*>( value.data() ), value.size() );
}
