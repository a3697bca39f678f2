// PrivateTargets.cpp - the private-address guard of fetches made for agents' requests.

#include "Download/PrivateTargets.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>

#include "Foundation/StringHelpers.h"

namespace {

std::mutex g_mutex;
bool g_refusing = false;
std::set<std::string> g_allowed;

bool IsPrivateIP4( std::uint32_t a ) {
    struct Block {
        std::uint32_t base;
        unsigned bits;
    };
    static constexpr Block blocks[] = {
        { 0x00000000, 8 },   // "this" network
        { 0x0A000000, 8 },   // private
        { 0x64400000, 10 },  // shared (carrier-grade NAT)
        { 0x7F000000, 8 },   // loopback
        { 0xA9FE0000, 16 },  // link-local
        { 0xAC100000, 12 },  // private
        { 0xC0000000, 24 },  // protocol assignments
        { 0xC0A80000, 16 },  // private
        { 0xC6120000, 15 },  // benchmarking
        { 0xE0000000, 4 },   // multicast
        { 0xF0000000, 4 },   // reserved and broadcast
    };
    for ( Block const& block : blocks ) {
        std::uint32_t const mask = 0xFFFFFFFFu << ( 32 - block.bits );
        if ( ( a & mask ) == block.base ) {
            return true;
        }
    }
    return false;
}

std::string AddressText( sockaddr const* address ) {
    char text[INET6_ADDRSTRLEN] = {};
    if ( address->sa_family == AF_INET ) {
        inet_ntop( AF_INET, &reinterpret_cast<sockaddr_in const*>( address )->sin_addr, text, sizeof text );
    } else if ( address->sa_family == AF_INET6 ) {
        inet_ntop( AF_INET6, &reinterpret_cast<sockaddr_in6 const*>( address )->sin6_addr, text,
                   sizeof text );
    }
    return text;
}

}  // namespace

bool IsPrivateAddress( sockaddr const* address ) {
    if ( address == nullptr ) {
        return true;
    }
    if ( address->sa_family == AF_INET ) {
        return IsPrivateIP4( ntohl( reinterpret_cast<sockaddr_in const*>( address )->sin_addr.s_addr ) );
    }
    if ( address->sa_family != AF_INET6 ) {
        return true;
    }
    in6_addr const& a = reinterpret_cast<sockaddr_in6 const*>( address )->sin6_addr;
    std::uint8_t const* b = a.s6_addr;
    if ( IN6_IS_ADDR_V4MAPPED( &a ) || IN6_IS_ADDR_V4COMPAT( &a ) ) {
        return IsPrivateIP4( ( std::uint32_t( b[12] ) << 24 ) | ( std::uint32_t( b[13] ) << 16 ) |
                             ( std::uint32_t( b[14] ) << 8 ) | b[15] );
    }
    return IN6_IS_ADDR_UNSPECIFIED( &a ) || IN6_IS_ADDR_LOOPBACK( &a ) ||
           IN6_IS_ADDR_LINKLOCAL( &a ) || IN6_IS_ADDR_SITELOCAL( &a ) ||
           IN6_IS_ADDR_MULTICAST( &a ) || ( b[0] & 0xFE ) == 0xFC;
}

std::string HostOfURL( std::string const& url ) {
    CURLU* handle = curl_url();
    if ( handle == nullptr ) {
        return {};
    }
    std::string host;
    char* part = nullptr;
    if ( curl_url_set( handle, CURLUPART_URL, url.c_str(), 0 ) == CURLUE_OK &&
         curl_url_get( handle, CURLUPART_HOST, &part, 0 ) == CURLUE_OK && part != nullptr ) {
        host = ToLowerASCIICopy( part );
    }
    curl_free( part );
    curl_url_cleanup( handle );
    return host;
}

namespace PrivateTargets {

void Refuse( std::set<std::string> const& allowedHosts ) {
    std::lock_guard<std::mutex> const hold( g_mutex );
    g_refusing = true;
    g_allowed.clear();
    for ( std::string const& host : allowedHosts ) {
        g_allowed.insert( ToLowerASCIICopy( host ) );
    }
}

void Allow( std::string const& host ) {
    std::lock_guard<std::mutex> const hold( g_mutex );
    g_allowed.insert( ToLowerASCIICopy( host ) );
}

bool IsRefusing() {
    std::lock_guard<std::mutex> const hold( g_mutex );
    return g_refusing;
}

bool MayConnect( std::string const& host, sockaddr const* address ) {
    std::lock_guard<std::mutex> const hold( g_mutex );
    return !g_refusing || !IsPrivateAddress( address ) ||
           ( !host.empty() && g_allowed.count( ToLowerASCIICopy( host ) ) != 0 );
}

std::string RefusedAddressOf( std::string const& host ) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if ( getaddrinfo( host.c_str(), nullptr, &hints, &found ) != 0 ) {
        // Not resolvable here: the transfer fails on its own.
        return {};
    }
    std::string refused;
    for ( addrinfo* a = found; a != nullptr && refused.empty(); a = a->ai_next ) {
        if ( !MayConnect( host, a->ai_addr ) ) {
            refused = AddressText( a->ai_addr );
        }
    }
    freeaddrinfo( found );
    return refused;
}

}  // namespace PrivateTargets
