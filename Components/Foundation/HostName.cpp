// HostName.cpp - the fully qualified name and bounded copies.

#include "Foundation/HostName.h"

#include <unistd.h>

#include <mutex>

#include "Foundation/LogStream.h"

namespace {

std::mutex g_fqdnMutex;
std::string g_fqdn;
std::string g_configuredDomain;

void StoreFQDN( std::string const& name ) {
    KORVEL_LOG( 40, "GetFQDN: setting fqdn to: " << name << std::endl );
    g_fqdn = name;
}

std::string ReadName( int ( *read )( char*, size_t ), char const* fallback ) {
    char buffer[2048];
    if ( read( buffer, sizeof buffer ) != 0 ) {
        return fallback;
    }
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

}  // namespace

std::string MakeFQDN( std::string const& hostName, std::string const& nisDomainName, std::string const& configuredDomain ) {
    if ( !configuredDomain.empty() ) {
        return hostName + "." + configuredDomain;
    }
    if ( hostName.find( '.' ) != std::string::npos || nisDomainName.empty() || nisDomainName == "(none)" ) {
        return hostName;
    }
    return hostName + "." + nisDomainName;
}

std::string GetFQDN() {
    std::lock_guard<std::mutex> lock( g_fqdnMutex );
    if ( g_fqdn.empty() ) {
        std::string hostName = ReadName( gethostname, "null" );
        KORVEL_LOG( 40, "GetFQDN: hostname: " << hostName << std::endl );
        std::string nisDomainName = ReadName( getdomainname, "(none)" );
        KORVEL_LOG( 40, "GetFQDN: nis domain name: " << nisDomainName << std::endl );
        StoreFQDN( MakeFQDN( hostName, nisDomainName, g_configuredDomain ) );
    }
    return g_fqdn;
}

void SetFQDN( std::string const& name ) {
    std::lock_guard<std::mutex> lock( g_fqdnMutex );
    StoreFQDN( name );
}

void SetFQDNDomainName( std::string const& domain ) {
    std::lock_guard<std::mutex> lock( g_fqdnMutex );
    KORVEL_LOG( 40, "GetFQDN: setting domain to: " << domain << std::endl );
    g_configuredDomain = domain;
}

int strncpy_s( char* destination, unsigned long destinationSize, char const* source, unsigned long count ) {
    if ( destination == nullptr || destinationSize == 0 ) {
        return 22;
    }
    if ( source == nullptr ) {
        destination[0] = '\0';
        return 22;
    }
    unsigned long copied = 0;
    while ( source[copied] != '\0' && copied < count && copied < destinationSize ) {
        destination[copied] = source[copied];
        ++copied;
    }
    if ( copied == destinationSize ) {
        destination[0] = '\0';
        return 34;
    }
    destination[copied] = '\0';
    return 0;
}

int strcpy_s( char* destination, unsigned long destinationSize, char const* source ) {
    return strncpy_s( destination, destinationSize, source, destinationSize );
}
