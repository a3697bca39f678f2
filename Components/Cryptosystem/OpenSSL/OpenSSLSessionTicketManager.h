// OpenSSLSessionTicketManager.h - the server side's session-ticket keys and their rotation.

#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "Cryptosystem/ZeroingStorage.h"

// Between one and four key sets, the current one first: the current set encrypts new tickets,
// the older ones still decrypt the tickets they made. A mutex guards the list and the current
// flags; key sets are shared by reference count and their keys never change once generated, so
// a handshake that has looked a set up keeps using it while a rotation on another thread drops
// it from the list.
class OpenSSLSessionTicketManager {
public:
    static constexpr std::size_t kKeyNameLength = 16;
    static constexpr std::size_t kHmacKeyLength = 16;
    static constexpr std::size_t kMaxKeySets = 4;

    struct SessionTicketKeys {
        SessionTicketKeys();

        // Fills cipher key, HMAC key and key name with random bytes, in that order, and marks
        // the set current.
        void Generate();

        bool current = false;
        // Wiped when the set is freed; the name is not secret.
        ZeroingData cipherKey;
        ZeroingData hmacKey;
        std::array<std::uint8_t, kKeyNameLength> keyName{};
    };

    // What a lookup found: the set, and whether it is the current one.
    struct FoundKeys {
        std::shared_ptr<SessionTicketKeys const> keys;
        bool current = false;
    };

    // One generated, current key set.
    OpenSSLSessionTicketManager();

    OpenSSLSessionTicketManager( OpenSSLSessionTicketManager const& ) = delete;
    OpenSSLSessionTicketManager& operator=( OpenSSLSessionTicketManager const& ) = delete;

    // Stores the manager in the context and sets the ticket-key callback; OpenSSLError "Failed
    // to set ticket manager pointer" / "Failed to set ticket key callback". The manager must
    // outlive the context.
    void Install( SSL_CTX* context );

    // A new current set in front; beyond four sets the oldest go.
    void RotateSessionKeys();

    // The set whose name is the 16 bytes given; empty when none is.
    FoundKeys LookupKey( std::uint8_t const* name ) const;

    // The current set.
    std::shared_ptr<SessionTicketKeys const> CurrentKeys() const;

    std::size_t KeySetCount() const;

    // Sets up the contexts of a new ticket with the current keys: 1, or a negative value with
    // one error of the system's library queued.
    int HandleNewTicket( std::uint8_t* keyName,
                         std::uint8_t* iv,
                         EVP_CIPHER_CTX* cipherContext,
                         EVP_MAC_CTX* macContext ) const;
    // 1 for a ticket of the current keys, 2 for one of older keys (the library then issues a
    // fresh ticket), 0 for a name no set has (the library runs a full handshake), negative on
    // failure.
    int HandleLookupTicket( std::uint8_t const* keyName,
                            std::uint8_t const* iv,
                            EVP_CIPHER_CTX* cipherContext,
                            EVP_MAC_CTX* macContext ) const;

    // What the library calls; finds the manager through the connection's context.
    static int TicketCallback( SSL* connection,
                               unsigned char* keyName,
                               unsigned char* iv,
                               EVP_CIPHER_CTX* cipherContext,
                               EVP_MAC_CTX* macContext,
                               int encrypt );

private:
    mutable std::mutex m_mutex;
    std::list<std::shared_ptr<SessionTicketKeys>> m_keys;
};
