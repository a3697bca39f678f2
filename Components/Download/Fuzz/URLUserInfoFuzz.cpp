// URLUserInfoFuzz.cpp - fuzz target of removing user information from URLs before they are logged.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Download/CurlHelper.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    std::string url( reinterpret_cast<char const*>( data ), size );
    std::string logged = CurlHelper::RemoveUserInfo( url );
    FUZZ_CHECK( logged.size() <= url.size() );
    // No "@" is left in the authority of the logged text.
    auto schemeEnd = logged.find( "://" );
    if ( schemeEnd != std::string::npos ) {
        auto authorityEnd = logged.find_first_of( "/?#", schemeEnd + 3 );
        FUZZ_CHECK( logged
                        .substr( schemeEnd + 3, authorityEnd == std::string::npos
                                                    ? std::string::npos
                                                    : authorityEnd - schemeEnd - 3 )
                        .find( '@' ) == std::string::npos );
    }
    // Removing twice changes nothing more.
    FUZZ_CHECK( CurlHelper::RemoveUserInfo( logged ) == logged );
    return 0;
}
