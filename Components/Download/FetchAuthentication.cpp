// FetchAuthentication.cpp - the client credentials a fetch of one source presents.

#include "Download/FetchAuthentication.h"

#include "Cryptosystem/SSLIdentity.h"

UserAndPass::UserAndPass( std::string const& user, ProtectedString const& password )
    : user( user ), password( password ) {}

ClientCertificateAuth::ClientCertificateAuth( SSLIdentity const& identity )
    : identity( identity.NewClone() ) {}

ClientAuthentication::ClientAuthentication( UserAndPass const& credentials )
    : kind( kUserAndPass ), userAndPass( credentials ) {}

ClientAuthentication::ClientAuthentication( ClientCertificateAuth const& credentials )
    : kind( kClientCertificate ), certificateAuth( credentials ) {}
