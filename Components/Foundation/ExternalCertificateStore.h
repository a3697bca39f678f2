// ExternalCertificateStore.h - the interface of an operating-system certificate store.

#pragma once

#include "Foundation/OwnedVector.h"

class Certificate;
class OpenSSLCRL;

// Extra trust material kept outside the product, read by TLS checks on the thread that runs
// them. This platform supplies none: components that could use one take an
// OptionalRef<ExternalCertificateStore> and are handed an empty reference. Each call returns new
// objects that the caller consumes.
class ExternalCertificateStore {
public:
    virtual ~ExternalCertificateStore() = default;

    virtual OwnedVector<Certificate> GetRootCertificates() = 0;
    virtual OwnedVector<Certificate> GetIntermediateCertificates() = 0;
    virtual OwnedVector<OpenSSLCRL> GetCRLs() = 0;
};
