// FetchAuthentication.h - the client credentials a fetch of one source presents.

#pragma once

#include <memory>
#include <string>

#include "Cryptosystem/ProtectedString.h"
#include "Cryptosystem/ZeroingStorage.h"

class SSLIdentity;

// Basic-authentication credentials; the password stays protected until handed to the transfer.
struct UserAndPass {
    UserAndPass() = default;
    UserAndPass( std::string const& user, ProtectedString const& password );

    std::string user;
    ProtectedString password;
};

// Client-certificate credentials: a clone of the identity, shared by every copy.
struct ClientCertificateAuth {
    ClientCertificateAuth() = default;
    explicit ClientCertificateAuth( SSLIdentity const& identity );

    std::shared_ptr<SSLIdentity> identity;
};

// The credentials of one source: none, a user name and password, or a client certificate.
struct ClientAuthentication {
    enum Kind { kNone = 0, kUserAndPass = 1, kClientCertificate = 2 };

    ClientAuthentication() = default;
    ClientAuthentication( UserAndPass const& credentials );
    ClientAuthentication( ClientCertificateAuth const& credentials );

    int kind = kNone;
    UserAndPass userAndPass;
    ClientCertificateAuth certificateAuth;
};

// The value of an HTTP Authorization header for Basic authentication: "Basic " and the Base64 form
// of user, ":" and password. Every buffer that held the password or its encoding is wiped.
ZeroingBasicString<char> MakeBasicAuth( UserAndPass const& credentials );
