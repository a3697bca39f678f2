// ExternalCertificateStore.h - the interface of an operating-system certificate store.

#pragma once

// A certificate store kept outside the product. This platform has none: components that could
// use one take an OptionalRef<ExternalCertificateStore> and are handed an empty reference.
class ExternalCertificateStore {
public:
    virtual ~ExternalCertificateStore() = default;
};
