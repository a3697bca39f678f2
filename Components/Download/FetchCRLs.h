// FetchCRLs.h - fetching the revocation lists a server's certificate chain points to.

#pragma once

#include <cstdint>

#include "Runtime/AbsoluteTime.h"

class AppConfig;
class CertificateChain;
class CRLDatabase;

// Largest revocation list accepted from a distribution point.
inline constexpr std::size_t kMaxCRLSize = 10u << 20;

// Fetches every http or https distribution point of the chain that the database holds no current
// list for, checks each list against its issuer in the chain and stores it; returns how many were
// stored. Throws DetailedException "Failed to fetch CRL distribution point: " + URL when a fetch
// fails; the lists stored before it stay.
std::uint32_t FetchCRLs( CertificateChain const& chain,
                         AppConfig const& settings,
                         CRLDatabase& database,
                         AbsoluteTime now );
