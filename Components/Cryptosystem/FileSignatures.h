// FileSignatures.h - file hashes, signature files beside signed files, and text content signed
// in its trailing comment.

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"
#include "Runtime/Cryptosystem.h"

// A signature file that does not match its file: the hash line differs, or the length line
// names more bytes than any signature the system makes.
class DLLValidationFailure : public BasicException {};

// The longest signature a signature file may hold: the largest token any creator writes.
inline constexpr std::uint32_t kMaximumFileSignatureLength = 141;

// The lower-case hexadecimal digest of the first size bytes of the file (0: the whole file).
// An unopenable file throws DetailedException "Unable to open file with path ..."; a short file
// throws the stream's failure.
std::string GetFileHash( Crypto::HashAlgorithm algorithm,
                         Cryptosystem const& cryptosystem,
                         std::string const& path,
                         unsigned long size );

// The same over a file already open for reading, from its start (pread: the descriptor's offset
// is left alone), so that a caller can use exactly the bytes it checked.
std::string GetFileHash( Crypto::HashAlgorithm algorithm,
                         Cryptosystem const& cryptosystem,
                         int fileDescriptor,
                         unsigned long size );

std::string GetFileSHA512( Cryptosystem const& cryptosystem,
                           std::string const& path,
                           unsigned long size );

// The key's signature (with the file signer's hash) over the bytes of data.
std::vector<std::uint8_t> GetSignature( Cryptosystem const& cryptosystem,
                                        std::string const& data,
                                        PrivateKey const* key );

// Writes the hash line, the length line and the signature of the file's hash.
void WriteSignatureFile( Cryptosystem const& cryptosystem,
                         std::string const& filePath,
                         std::string const& signaturePath,
                         PrivateKey const& key );

// Returns when the signature file matches the file and its signature verifies with the key;
// throws otherwise (DLLValidationFailure, boost::bad_lexical_cast, the verifier's exception).
void ValidateSignature( Cryptosystem const& cryptosystem,
                        std::string const& filePath,
                        std::string const& signaturePath,
                        PublicKey const& key );

// The same for the contents of a file already open for reading.
void ValidateSignature( Cryptosystem const& cryptosystem,
                        int fileDescriptor,
                        std::string const& signaturePath,
                        PublicKey const& key );

// The outcome of a content check: true with "Signature Verified.", or false with "Signature Not
// Found", "Hash Does Not Match" or "Failed To Verify Signature.".
using ContentVerification = std::pair<bool, std::string>;

ContentVerification VerifyContentWithKey( PublicKey const& key, std::string const& path );
ContentVerification VerifyContentWithKey( PublicKey const& key,
                                          Range<std::uint8_t const*> content );
