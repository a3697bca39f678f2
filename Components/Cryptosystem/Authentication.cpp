// Authentication.cpp - the makers and checkers of digest and signature tokens, and the token.

#include "Cryptosystem/Authentication.h"

#include <algorithm>

#include "Foundation/Assertions.h"

AuthenticationToken MakeAuthenticationToken( Range<std::uint8_t const*> bytes ) {
    if ( bytes.size() > AuthenticationToken::max_size() ) {
        throw AuthenticationTokenTooLong();
    }
    AuthenticationToken token;
    token.resize( bytes.size() );
    std::copy( bytes.begin(), bytes.end(), token.begin() );
    return token;
}

AuthenticationToken AuthenticationCreator::CreateToken( Range<std::uint8_t const*> message ) {
    KORVEL_ASSERT( MaximumTokenSize() <= AuthenticationToken::max_size() );
    AuthenticationToken token( MaximumTokenSize(), 0 );
    SplitRange<std::uint8_t*> written =
        CreateToken( SplitRange<std::uint8_t*>( token.AsRange() ), message );
    token.resize( written.Fore().size() );
    return token;
}
