// SignedProtobufMessage.h - signing and verifying the protocol-buffer form of a signed message.

#pragma once

#include <map>
#include <memory>
#include <string>

class PrivateKey;
class PublicKey;

namespace SignedMessage {

class SignedMessage;

// Public keys trusted to sign, keyed by the bytes of their SHA-512 fingerprints.
using TrustedKeys = std::map<std::string, std::shared_ptr<PublicKey>>;

// Appends one block by key, ECDSA over SHA-512, holding one signature of the signed bytes;
// a block of the same key already there is not reused. Failures of the key propagate.
void Sign( SignedMessage& message, PrivateKey const& key );

// Whether a signature by a trusted key verifies. Incomplete signatures and blocks of unknown
// keys are skipped; a bad signature is not an error, only not a proof.
bool Verify( SignedMessage const& message, TrustedKeys const& trusted );

// Stores key under its fingerprint, replacing a key stored under the same one.
void AddTrustedPublicKey( TrustedKeys& trusted, std::shared_ptr<PublicKey> key );

}  // namespace SignedMessage
