// SOAPServerTLS.h - what the API server's TLS is made with, and the error of asking for its
// certificates before it has any.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"

class PrivateKey;

// The server's TLS identity and cipher choice (SOAPCertPath, SSLCipherSuite, SSLHonorCipherOrder).
// The key is cloned; an empty cipher list selects the library's default one.
struct SOAPServerTLSSettings {
    PrivateKey const* privateKey = nullptr;
    std::string certificatePath;
    std::string cipherSuite;
    bool honorCipherOrder = true;
};

// GetServerCertCollection before a Start has loaded the certificates, or with TLS off.
class ServerCertificateNotInitialized : public BasicException {};
