// SignedQuestionSupport.h - checking a question's signature against the server's public key.

#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Messages/QueryMessage.h"

// Fails the test unless the question's signature group holds a token of the key over its
// signature data.
inline void ExpectSignedBy( QueryMessage const& question, PublicKey const& key ) {
    std::vector<std::uint8_t> data( 65536 );
    SplitRange<std::uint8_t*> out( AllAsArray( data ) );
    question.WriteSignatureData( out );
    std::vector<std::uint8_t> const token = question.GetSignatureToken();
    EXPECT_FALSE( token.empty() );
    Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
        key.NewVerifier( GetProtocol314Hash() ) );
    EXPECT_NO_THROW( verifier->Verify( AllAsArray( token ), out.Fore() ) );
}
