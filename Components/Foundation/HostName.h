// HostName.h - the computer's fully qualified name, and bounded C string copies.

#pragma once

#include <string>

// The kept fully qualified name, worked out from the host and NIS domain names when empty.
std::string GetFQDN();
// Replaces the kept name; an empty name makes the next GetFQDN work it out again.
void SetFQDN( std::string const& name );
// The domain appended when the name is next worked out.
void SetFQDNDomainName( std::string const& domain );

// The name worked out from its parts: the configured domain wins, then a dotted host name or a
// missing NIS domain ("" or "(none)") leaves the host name alone.
std::string MakeFQDN( std::string const& hostName, std::string const& nisDomainName, std::string const& configuredDomain );

// Bounded copies that report truncation (34) and bad arguments (22) instead of truncating.
int strncpy_s( char* destination, unsigned long destinationSize, char const* source, unsigned long count );
int strcpy_s( char* destination, unsigned long destinationSize, char const* source );
