// OpenSSLBIO.h - memory BIOs and the copying of bytes between BIOs, sources and sinks.

#pragma once

#include <cstdint>

#include "Cryptosystem/OpenSSL/OpenSSLDisposers.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Foundation/Range.h"

class OctetSink;
class OctetSource;

class NewBIOFailed : public OpenSSLError {
public:
    NewBIOFailed() : OpenSSLError( "NewBIOFailed" ) {}
};

using OwnedBIO = Owned<BIO*, DisposeByBIO_free>;

// A new BIO of that kind (callers use BIO_s_mem()); throws NewBIOFailed.
OwnedBIO NewBIO( bio_method_st const* method );

// A read-only memory BIO over the bytes, which must outlive it; throws NewBIOFailed.
OwnedBIO NewBIORef( Range<std::uint8_t const*> bytes );

// Reads the BIO in pieces of at most 8192 bytes until it gives no more and writes each to the
// sink, which is not ended; returns the number of bytes written.
unsigned WriteBIO( BIO* bio, OctetSink& sink );

// Writes the rest of the source into the BIO in pieces of at most 8192 bytes; returns the
// number of bytes written. A failed write throws OpenSSLError.
unsigned WriteToBIO( OctetSource& source, BIO* bio );
